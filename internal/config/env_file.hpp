#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::config {

// The variables an environment file assigns, name to value; a name assigned twice keeps its last
// value. Values may refer to variables assigned earlier in the same file as $NAME or ${NAME};
// the process environment is never consulted. Text that runs into the end of the file before a
// "=" or ":" is recorded under the empty name, which LoadEnvFile never sets.
[[nodiscard]] Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text);

// Reads ".env" from the working directory and exports each variable it assigns that the process
// environment does not already have (an empty value counts as having it). Nothing is set when the
// file cannot be read or does not parse. Call it at start-up, before any thread that reads the
// environment exists.
[[nodiscard]] Error LoadEnvFile();

}  // namespace talvora::config
