#pragma once

#include <cstdint>
#include <optional>

namespace talvora::ops {

// What the kernel says about this process, read from /proc at the moment of asking.
struct ProcessStats {
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openDescriptors = 0;
    std::uint64_t descriptorLimit = 0;  // the soft limit
    double cpuSeconds = 0;              // user and system time
};

// None when /proc cannot be read (say, not mounted).
[[nodiscard]] std::optional<ProcessStats> ReadProcessStats();

}  // namespace talvora::ops
