/*
 * A bounded queue under one mutex, with one condition variable for both the threads waiting for
 * room and those waiting for jobs. Push blocks while it is full, Take removes the front job with
 * later ones of equal work factor, and Answered sets the moment from which Take may hold back for
 * a fuller batch. Since both sides wait on the same variable, changes to the jobs wake all
 * waiters. Close is final and releases both sides.
 */
#include "internal/infrastructure/security/hashing_queue.hpp"

#include <algorithm>

namespace talvora::security {

// Both sizes are at least 1: with a capacity of 0, Push would block until Close.
HashingQueue::HashingQueue(std::size_t capacity, std::size_t batchSize,
                           std::chrono::microseconds gather)
    : capacity_(std::max<std::size_t>(1, capacity)),
      batchSize_(std::max<std::size_t>(1, batchSize)),
      gather_(gather) {}

void HashingQueue::Push(Job job) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return jobs_.size() < capacity_ || closed_; });
    // A job that comes after Close is dropped, which wipes its request.
    if (closed_) {
        return;
    }
    jobs_.push_back(std::move(job));
    guard.unlock();
    changed_.notify_all();
}

void HashingQueue::Forget(int channel) {
    {
        const std::scoped_lock guard(lock_);
        std::erase_if(jobs_, [&](const Job& job) { return job.channel == channel; });
    }
    changed_.notify_all();
}

void HashingQueue::Close() {
    {
        const std::scoped_lock guard(lock_);
        closed_ = true;
        jobs_.clear();
    }
    changed_.notify_all();
}

// The caller must hold lock_. With a batch size of 4 and waiting factors 10, 12, 10 the answer is
// 2.
std::size_t HashingQueue::BatchReady() const {
    if (jobs_.empty()) {
        return 0;
    }
    const std::optional<int> factor = jobs_.front().workFactor;
    if (!factor) {
        return 1;
    }
    const auto same = std::count_if(jobs_.begin(), jobs_.end(),
                                    [&](const Job& job) { return job.workFactor == factor; });
    return std::min(batchSize_, static_cast<std::size_t>(same));
}

void HashingQueue::Answered() {
    const std::scoped_lock guard(lock_);
    lastAnswer_ = std::chrono::steady_clock::now();
}

std::vector<HashingQueue::Job> HashingQueue::Take() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) {
            return {};
        }
        const auto gatherUntil = lastAnswer_ + gather_;
        if (BatchReady() < batchSize_ && std::chrono::steady_clock::now() < gatherUntil) {
            // The wait ends early when holding back gains nothing: a front job without a work
            // factor runs alone anyway, and an emptied queue goes back to the outer wait.
            changed_.wait_until(guard, gatherUntil, [&] {
                return closed_ || jobs_.empty() || BatchReady() == batchSize_ ||
                       !jobs_.front().workFactor;
            });
        }
        if (!jobs_.empty()) {
            break;  // another thread may have taken the jobs meanwhile
        }
    }
    std::vector<Job> batch;
    const std::optional<int> factor = jobs_.front().workFactor;
    batch.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
    // Without a factor the loop never starts. Jobs of other factors are skipped and keep their
    // order.
    for (auto it = jobs_.begin(); factor && it != jobs_.end() && batch.size() < batchSize_;) {
        if (it->workFactor == factor) {
            batch.push_back(std::move(*it));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    guard.unlock();
    changed_.notify_all();  // room for a waiting Push
    return batch;
}

}  // namespace talvora::security
