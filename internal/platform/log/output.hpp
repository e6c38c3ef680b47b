#pragma once

#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace talvora::logging {

// Writes one whole line to standard output or standard error. Lines never interleave: each
// goes out under the stream's lock, in one write unless the kernel accepts only part of it.
Error WriteStdout(std::string_view line);
Error WriteStderr(std::string_view line);

}  // namespace talvora::logging
