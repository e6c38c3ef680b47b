#include "internal/platform/log/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace talvora::log {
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
    return WriteAll(STDOUT_FILENO, StdoutLock(), line);
}

Error WriteStderr(std::string_view line) {
    return WriteAll(STDERR_FILENO, StderrLock(), line);
}

}  // namespace talvora::log
