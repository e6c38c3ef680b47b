#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace talvora::logging {

// Lines for one file descriptor, written by a thread of its own in batches (one write for many
// lines), so that whoever produces a line pays for copying it into a buffer, not a system call.
// The line's bytes are copied, so its memory never changes threads, and the two buffers (one
// filling, one being written) keep their capacity: no allocation once they have grown.
// Lines go out whole and in the order they were handed over, from however many threads. The
// queue holds at most `capacityBytes` (a longer line is taken alone): a producer that finds it
// full waits, so no line is ever dropped. A line the descriptor refuses is lost; each refusal
// is told to `onFailure` on the writer thread, which may log elsewhere but never here.
class LineQueue {
  public:
    using FailureHook = std::function<void(const Error&)>;

    LineQueue(int fd, std::size_t capacityBytes, FailureHook onFailure);
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;
    LineQueue(LineQueue&&) = delete;
    LineQueue& operator=(LineQueue&&) = delete;
    // Writes what is queued, then ends the writer thread.
    ~LineQueue();

    // Queues one line, newline included; waits while the queue is full.
    void Push(std::string_view line);

    // Returns once every line pushed before the call is written (or refused).
    void Flush();

    // For a child process after fork(): the writer thread exists only in the parent, so the
    // child forgets it (and the parent's queued lines, which are the parent's to write) and
    // starts its own on the next push. Call with no other thread of the child running.
    void ForgetWriterAfterFork();

  private:
    // Everything the writer thread shares, apart so that a forked child can abandon it whole.
    // The writer is a bare POSIX thread: std::thread would keep its start-up record on the heap,
    // referred to only from the writer's own stack, which a forked child has no thread for.
    struct State {
        const LineQueue* owner = nullptr;
        // A forked child's inherited state: kept reachable and never freed nor touched.
        State* abandoned = nullptr;
        std::mutex lock;
        std::condition_variable work;      // the writer waits for lines, a flush or the end
        std::condition_variable room;      // producers wait for room
        std::condition_variable progress;  // flushes wait for lines to be written
        std::string pending;               // whole lines, in the order they were pushed
        std::string writing;               // the batch being written
        std::uint64_t pendingLines = 0;
        std::uint64_t pushed = 0;   // lines handed over so far
        std::uint64_t written = 0;  // of those, lines the writer is done with
        std::uint64_t flushTarget = 0;
        std::size_t waitingForRoom = 0;
        bool writerAsleep = false;  // waiting without a time-out: a push must wake it
        bool stopping = false;
        bool writerStarted = false;
        pthread_t writer{};
    };

    static void* WriterMain(void* state);
    void RunWriter(State& state) const;
    void WriteBatch(std::string_view batch) const;

    const int fd_;
    const std::size_t capacity_;
    const FailureHook onFailure_;
    std::unique_ptr<State> state_;
};

}  // namespace talvora::logging
