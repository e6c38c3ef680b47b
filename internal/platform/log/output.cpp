#include "internal/platform/log/output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/log/line_queue.hpp"
#include "internal/platform/log/standard_logger.hpp"

namespace talvora::logging {
namespace {

// Enough for some thousands of request lines: a burst never waits on the pipe's reader.
constexpr std::size_t kStdoutQueueBytes = std::size_t{1} << 20;

void TellStdoutFailed(const Error& error) {
    // Standard output is where the request log goes; when it fails (its reader went away), the
    // operator hears of it once on standard error rather than never, or on every request.
    static std::atomic_flag told = ATOMIC_FLAG_INIT;
    if (!told.test_and_set()) {
        Print("Standard output failed, its lines are being lost: " + error.message());
    }
}

std::terminate_handler& PreviousTerminateHandler() {
    static std::terminate_handler previous = nullptr;
    return previous;
}

// A process that dies of an uncaught exception still leaves every line it logged before.
[[noreturn]] void FlushThenTerminate() {
    FlushStdout();
    if (const std::terminate_handler previous = PreviousTerminateHandler()) {
        previous();
    }
    std::abort();
}

// Standard output is shared by nature: one queue and one writer for the whole process. The
// queue is never destroyed, as threads may still log while the process exits; exit() flushes it.
LineQueue& StdoutQueue() {
    alignas(LineQueue) static std::byte storage[sizeof(LineQueue)];
    static LineQueue* const kQueue = [] {
        LineQueue* made = std::construct_at(reinterpret_cast<LineQueue*>(storage), STDOUT_FILENO,
                                            kStdoutQueueBytes, TellStdoutFailed);
        PreviousTerminateHandler() = std::set_terminate(FlushThenTerminate);
        std::atexit(FlushStdout);
        ::pthread_atfork(nullptr, nullptr, [] { StdoutQueue().ForgetWriterAfterFork(); });
        return made;
    }();
    return *kQueue;
}

std::mutex& StderrLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void WriteStdout(std::string_view line) {
    StdoutQueue().Push(line);
}

void FlushStdout() {
    StdoutQueue().Flush();
}

Error WriteStderr(std::string_view text) {
    const std::scoped_lock guard(StderrLock());
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return MakeError(std::string("write /dev/stderr: ") + std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace talvora::logging
