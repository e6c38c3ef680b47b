// Parses arbitrary bytes as an environment file; any outcome is fine as long as the parser
// neither crashes nor trips a sanitizer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    [[maybe_unused]] const auto variables = talvora::config::ParseEnvFile(text);
    return 0;
}
