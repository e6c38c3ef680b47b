#include "internal/platform/log/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/platform/log/standard_logger.hpp"

namespace talvora::logging {
namespace {

Error WriteAll(int fd, std::mutex& lock, std::string_view text) {
    const std::scoped_lock guard(lock);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return MakeError(std::string("write ") + (fd == 1 ? "/dev/stdout" : "/dev/stderr") +
                             ": " + std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The process's two output streams are shared by nature; one lock each keeps lines whole.
std::mutex& StdoutLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& StderrLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Error WriteStdout(std::string_view line) {
    Error error = WriteAll(STDOUT_FILENO, StdoutLock(), line);
    // Standard output is where the request log goes; when it fails (its reader went away), the
    // operator hears of it once on standard error rather than never, or on every request.
    static std::atomic_flag told = ATOMIC_FLAG_INIT;
    if (error && !told.test_and_set()) {
        Print("Standard output failed, its lines are being lost: " + error.message());
    }
    return error;
}

Error WriteStderr(std::string_view line) {
    return WriteAll(STDERR_FILENO, StderrLock(), line);
}

}  // namespace talvora::logging
