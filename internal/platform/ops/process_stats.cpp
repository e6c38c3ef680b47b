/*
 * Takes one snapshot of the process from /proc/self and two system calls. Only an unreadable statm
 * fails the whole reading; a failed limit or usage call leaves its field at zero.
 */
#include "internal/platform/ops/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace talvora::ops {
namespace {

std::uint64_t PageSize() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096U;
}

std::uint64_t CountOpenDescriptors() {
    std::error_code ec;
    std::uint64_t count = 0;
    // The error_code forms do not throw: a failure ends the loop with the count so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    // The directory's own descriptor was open while it was listed.
    return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t sizePages = 0;
    std::uint64_t residentPages = 0;
    // The first two fields count pages, not bytes: 500 pages of 4096 bytes make 2048000 bytes.
    if (!(statm >> sizePages >> residentPages)) {
        return std::nullopt;
    }
    ProcessStats stats;
    stats.virtualBytes = sizePages * PageSize();
    stats.residentBytes = residentPages * PageSize();
    stats.openDescriptors = CountOpenDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        stats.descriptorLimit = limit.rlim_cur;
    }
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        // 2 s and 500000 microseconds give 2.5.
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        stats.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return stats;
}

}  // namespace talvora::ops
