#pragma once

// A process's resident memory as the kernel reports it in /proc/PID/status, for tests that
// bound what a client can make the service hold.

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace talvora::test {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// VmRSS: the bytes resident now; none when the process is gone.
std::optional<std::size_t> ResidentBytes(pid_t pid);
// VmHWM: the most bytes resident since the process started or since ResetPeakResident.
std::optional<std::size_t> PeakResidentBytes(pid_t pid);
// Sets the peak to what is resident now (writes 5 to /proc/PID/clear_refs); false when the
// kernel refused.
bool ResetPeakResident(pid_t pid);

}  // namespace talvora::test
