/*
 * Scans the status text of a process for one named entry and converts its kB figure to bytes; the
 * current and the peak reading share that scan. Nothing is kept between calls, so a peak is
 * measured by resetting, doing the work, then reading.
 */
#include "support/resident_memory.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace talvora::test {
namespace {

// The value of a "Name:   1234 kB" line of /proc/PID/status, in bytes.
std::optional<std::size_t> StatusBytes(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow directly, so a longer entry name that merely begins with `name` is
        // passed over.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
            continue;
        }
        const auto digits = line.find_first_of("0123456789");
        if (digits == std::string::npos) {
            return std::nullopt;
        }
        std::size_t kib = 0;
        const auto [end, ec] =
            std::from_chars(line.data() + digits, line.data() + line.size(), kib);
        static_cast<void>(end);
        if (ec != std::errc{}) {
            return std::nullopt;
        }
        // "VmRSS:   1234 kB" parses to 1234, stopping at the space, and gives 1263616.
        return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> ResidentBytes(pid_t pid) {
    return StatusBytes(pid, "VmRSS");
}

std::optional<std::size_t> PeakResidentBytes(pid_t pid) {
    return StatusBytes(pid, "VmHWM");
}

bool ResetPeakResident(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    // Flushing forces the write now, so a refusal shows in the stream state tested next.
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace talvora::test
