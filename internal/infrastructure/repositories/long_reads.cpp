/*
 * Read records when a key last gave many rows, and Long compares that time with the memory, both
 * under one lock.
 */
#include "internal/infrastructure/repositories/long_reads.hpp"

namespace talvora::repositories {

bool LongReads::Long(std::int64_t key, Clock::time_point now) const {
    const std::scoped_lock guard(lock_);
    const auto known = lastLong_.find(key);
    return known != lastLong_.end() && now - known->second < memory_;
}

void LongReads::Read(std::int64_t key, std::size_t rows, Clock::time_point now) {
    const std::scoped_lock guard(lock_);
    if (rows < longRows_) {
        lastLong_.erase(key);
        return;
    }
    // A key already held adds no entry, so it never triggers the clean-up; expired keys go before
    // live ones are given up.
    if (lastLong_.size() >= capacity_ && !lastLong_.contains(key)) {
        std::erase_if(lastLong_, [&](const auto& held) { return now - held.second >= memory_; });
        if (lastLong_.size() >= capacity_) {
            lastLong_.clear();  // so many long keys at once: start afresh rather than grow
        }
    }
    lastLong_[key] = now;
}

}  // namespace talvora::repositories
