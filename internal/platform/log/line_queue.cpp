#include "internal/platform/log/line_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace talvora::logging {
namespace {

// After a batch of several lines the writer waits this long for more before it sleeps until
// woken: under load it then collects the lines of a millisecond per system call and no producer
// wakes it. After a lone line it sleeps at once: lines that come far apart would only add the
// wait's own wake-up to each.
constexpr std::chrono::milliseconds kLinger{1};

// The whole text, in as few writes as the descriptor allows.
Error WriteAll(int fd, std::string_view text) {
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

}  // namespace

LineQueue::LineQueue(int fd, std::size_t capacityBytes, FailureHook onFailure)
    : fd_(fd),
      capacity_(capacityBytes),
      onFailure_(std::move(onFailure)),
      state_(std::make_unique<State>()) {
    state_->owner = this;
}

LineQueue::~LineQueue() {
    State& s = *state_;
    std::unique_lock guard(s.lock);
    if (!s.writerStarted) {
        return;
    }
    s.stopping = true;
    s.work.notify_one();
    guard.unlock();
    ::pthread_join(s.writer, nullptr);
}

void LineQueue::Push(std::string_view line) {
    if (line.empty()) {
        return;
    }
    State& s = *state_;
    std::unique_lock guard(s.lock);
    const auto hasRoom = [&] {
        return s.pending.empty() || s.pending.size() + line.size() <= capacity_;
    };
    if (!hasRoom()) {
        ++s.waitingForRoom;
        s.room.wait(guard, hasRoom);
        --s.waitingForRoom;
    }
    s.pending.append(line);
    ++s.pendingLines;
    ++s.pushed;
    if (!s.writerStarted) {
        // Without a writer the line would wait forever: that is a fault, not a state to run in.
        if (const int rc = ::pthread_create(&s.writer, nullptr, WriterMain, &s); rc != 0) {
            throw std::system_error(rc, std::generic_category(), "log writer thread");
        }
        s.writerStarted = true;
    } else if (s.writerAsleep) {
        s.writerAsleep = false;
        s.work.notify_one();
    }
}

void LineQueue::Flush() {
    State& s = *state_;
    std::unique_lock guard(s.lock);
    // The writer itself (a failure hook that ends the process) cannot wait for its own work.
    if (!s.writerStarted || s.written >= s.pushed || ::pthread_equal(s.writer, ::pthread_self())) {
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
    // nor destroyed, and stays reachable from the fresh one.
    auto fresh = std::make_unique<State>();
    fresh->owner = this;
    fresh->abandoned = state_.release();
    state_ = std::move(fresh);
}

void* LineQueue::WriterMain(void* state) {
    auto& s = *static_cast<State*>(state);
    s.owner->RunWriter(s);
    return nullptr;
}

void LineQueue::RunWriter(State& s) const {
    std::string& batch = s.writing;
    std::uint64_t lastBatchLines = 0;
    std::unique_lock guard(s.lock);
    for (;;) {
        if (s.pending.empty()) {
            if (s.stopping) {
                return;
            }
            if (lastBatchLines > 1) {
                s.work.wait_for(guard, kLinger);
            }
            if (s.pending.empty() && !s.stopping) {
                s.writerAsleep = true;
                s.work.wait(guard, [&] { return !s.pending.empty() || s.stopping; });
                s.writerAsleep = false;
            }
            continue;
        }
        batch.swap(s.pending);
        const std::uint64_t done = std::exchange(s.pendingLines, 0);
        lastBatchLines = done;
        if (s.waitingForRoom > 0) {
            s.room.notify_all();
        }
        guard.unlock();
        WriteBatch(batch);
        batch.clear();
        guard.lock();
        s.written += done;
        if (s.flushTarget > 0) {
            s.progress.notify_all();
        }
    }
}

void LineQueue::WriteBatch(std::string_view batch) const {
    if (Error error = WriteAll(fd_, batch); error.failed() && onFailure_) {
        onFailure_(error);
    }
}

}  // namespace talvora::logging
