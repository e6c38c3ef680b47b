// Reads arbitrary bytes as a duration setting. Whatever reads must lie within a day, and the
// same milliseconds written back as "<n>ms" must read as the same duration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/time/parse_duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = talvora::datetime::ParseDuration(text);
    if (!parsed) {
        return 0;
    }
    if (parsed->count() < 0 || *parsed > talvora::datetime::kLongestDuration) {
        std::abort();
    }
    const auto reread = talvora::datetime::ParseDuration(std::to_string(parsed->count()) + "ms");
    if (!reread || *reread != *parsed) {
        std::abort();
    }
    return 0;
}
