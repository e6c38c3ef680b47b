#pragma once

#include <chrono>
#include <string>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/routing/context.hpp"

namespace talvora::http {

// The outermost layer: runs the chain, hands an error it returns to the error hook, then writes
// one JSON line for the request to standard output (queued: see logging::WriteStdout).
Layer RequestLogger();

// Appends the request log line, newline included, to `line`. Every string member is written
// JSON-escaped.
void AppendRequestLogLine(std::string& line, const Context& c, const Error& error,
                          std::chrono::nanoseconds latency);

}  // namespace talvora::http
