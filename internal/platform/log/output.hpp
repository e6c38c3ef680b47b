#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace talvora::logging {

// Hands one whole line to standard output. The lines are written by a thread of the logger's
// own, in batches, whole and in the order they were handed over; a caller waits only while
// 1 MiB of lines is still unwritten. When standard output fails, its lines are lost and the
// standard logger says so once on standard error.
void WriteStdout(std::string_view line);

// Returns once every line handed to WriteStdout before the call is written. Normal exit, a
// fatal log line and std::terminate flush by themselves; call it before any other std::_Exit.
void FlushStdout();

// Writes one whole line to standard error at once, under the stream's lock, in one write unless
// the kernel accepts only part of it.
Error WriteStderr(std::string_view line);

}  // namespace talvora::logging
