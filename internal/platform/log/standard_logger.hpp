#pragma once

#include <string_view>

namespace talvora::logging {

// The process's standard logger: "YYYY/MM/DD HH:MM:SS message" in local time on standard
// error, a line feed added unless the message ends with one.
void Print(std::string_view message);

// Writes what standard output still has queued, prints the message as above, then ends the
// process at once with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace talvora::logging
