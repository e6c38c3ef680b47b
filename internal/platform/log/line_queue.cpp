#include "internal/platform/log/line_queue.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace talvora::log {
namespace {

// After a batch the writer waits this long for more before it sleeps until woken: under load
// it then collects the lines of a millisecond per system call and no producer wakes it.
constexpr std::chrono::milliseconds kLinger{1};

// Advances the batch's buffers past `n` written bytes.
void Consume(std::vector<iovec>& buffers, std::size_t& first, std::size_t n) {
    while (n > 0 && first < buffers.size()) {
        iovec& buffer = buffers[first];
        const std::size_t taken = std::min(n, buffer.iov_len);
        buffer.iov_base = static_cast<char*>(buffer.iov_base) + taken;
        buffer.iov_len -= taken;
        n -= taken;
        if (buffer.iov_len == 0) {
            ++first;
        }
    }
}

// Every buffer, in order, in as few writev calls as the descriptor allows.
Error WriteAllBuffers(int fd, std::vector<iovec>& buffers) {
    std::size_t first = 0;
    while (first < buffers.size()) {
        const auto count = static_cast<int>(std::min<std::size_t>(buffers.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd, &buffers[first], count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return MakeError(std::string("write ") + (fd == 1 ? "/dev/stdout" : "/dev/stderr") +
                             ": " + std::strerror(errno));
        }
        Consume(buffers, first, static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

LineQueue::LineQueue(int fd, std::size_t capacityBytes, FailureHook onFailure)
    : fd_(fd),
      capacity_(capacityBytes),
      onFailure_(std::move(onFailure)),
      state_(std::make_unique<State>()) {}

LineQueue::~LineQueue() {
    State& s = *state_;
    std::unique_lock guard(s.lock);
    if (!s.writer.joinable()) {
        return;
    }
    s.stopping = true;
    s.work.notify_one();
    guard.unlock();
    s.writer.join();
}

void LineQueue::Push(std::string line) {
    if (line.empty()) {
        return;
    }
    State& s = *state_;
    std::unique_lock guard(s.lock);
    if (s.pendingBytes > 0 && s.pendingBytes + line.size() > capacity_) {
        ++s.waitingForRoom;
        s.room.wait(guard, [&] {
            return s.pendingBytes == 0 || s.pendingBytes + line.size() <= capacity_;
        });
        --s.waitingForRoom;
    }
    s.pendingBytes += line.size();
    s.pending.push_back(std::move(line));
    ++s.pushed;
    if (!s.writer.joinable()) {
        s.writer = std::thread([this, &s] { RunWriter(s); });
    } else if (s.writerAsleep) {
        s.writerAsleep = false;
        s.work.notify_one();
    }
}

void LineQueue::Flush() {
    State& s = *state_;
    std::unique_lock guard(s.lock);
    if (!s.writer.joinable() || s.written >= s.pushed) {
        return;
    }
    const std::uint64_t target = s.pushed;
    s.flushTarget = std::max(s.flushTarget, target);
    s.work.notify_one();
    s.progress.wait(guard, [&] { return s.written >= target; });
}

void LineQueue::ForgetWriterAfterFork() {
    // The parent's writer thread does not exist in the child, and its lock may have been held
    // by a thread that does not exist either: the state it shared is abandoned, never touched
    // nor destroyed (destroying a joinable thread handle would end the process).
    static_cast<void>(state_.release());
    state_ = std::make_unique<State>();
}

void LineQueue::RunWriter(State& s) const {
    std::vector<std::string> batch;
    std::unique_lock guard(s.lock);
    for (;;) {
        if (s.pending.empty()) {
            if (s.stopping) {
                return;
            }
            s.work.wait_for(guard, kLinger);
            if (s.pending.empty() && !s.stopping) {
                s.writerAsleep = true;
                s.work.wait(guard, [&] { return !s.pending.empty() || s.stopping; });
                s.writerAsleep = false;
            }
            continue;
        }
        batch.swap(s.pending);
        s.pendingBytes = 0;
        if (s.waitingForRoom > 0) {
            s.room.notify_all();
        }
        guard.unlock();
        WriteBatch(batch);
        const std::size_t done = batch.size();
        batch.clear();
        guard.lock();
        s.written += done;
        if (s.flushTarget > 0) {
            s.progress.notify_all();
        }
    }
}

void LineQueue::WriteBatch(std::vector<std::string>& batch) const {
    std::vector<iovec> buffers;
    buffers.reserve(batch.size());
    for (std::string& line : batch) {
        buffers.push_back({.iov_base = line.data(), .iov_len = line.size()});
    }
    if (Error error = WriteAllBuffers(fd_, buffers); error && onFailure_) {
        onFailure_(error);
    }
}

}  // namespace talvora::log
