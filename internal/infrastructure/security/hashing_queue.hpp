#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/infrastructure/security/secret_bytes.hpp"

namespace talvora::security {

// The hashing child's jobs, from the thread that reads them off the channels to the hashing
// threads, which take them in batches that hash side by side: a job and the later jobs of the
// same work factor, oldest first, up to `batchSize`.
//
// Under a flood a hashing thread answers a whole batch at once, and the next jobs of those
// channels come back one by one over the next few hundred microseconds; taking only the first
// would leave the rest to run alone, and batches would stay small. So within `gather` of the
// last answers a thread waits for a full batch; later (no flood) it takes what there is at once.
class HashingQueue {
  public:
    struct Job {
        int channel;
        SecretBytes request;            // wiped when the job is dropped or done
        std::optional<int> workFactor;  // nullopt: a job that runs alone
    };

    // At most `capacity` jobs wait (the channels' number: each carries one job at a time).
    HashingQueue(std::size_t capacity, std::size_t batchSize, std::chrono::microseconds gather);

    // Waits while the queue is full.
    void Push(Job job);
    // The channel's parent end is closed: its waiting job has no one to answer to.
    void Forget(int channel);
    // No more jobs come, and those waiting have no one to answer to: Take answers an empty
    // batch from now on.
    void Close();
    // The next batch; empty once closed.
    std::vector<Job> Take();
    // A batch's answers went out: their channels' next jobs may follow.
    void Answered();

  private:
    [[nodiscard]] std::size_t BatchReady() const;  // jobs that would join the front job's batch

    const std::size_t capacity_;
    const std::size_t batchSize_;
    const std::chrono::microseconds gather_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point lastAnswer_{};
};

}  // namespace talvora::security
