#pragma once

#include <string>

#include "internal/platform/http/routing/context.hpp"

namespace talvora::http {

// Catches any fault that escapes the layers and handler below it, writes a "[PANIC RECOVER]"
// line with a stack dump through the server logger, and answers through the error hook.
Layer Recover();

// The current thread's call stack as text, cut at `limit` bytes.
std::string StackDump(std::size_t limit);

}  // namespace talvora::http
