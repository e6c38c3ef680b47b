#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace talvora::repositories {

// The keys (patients) whose last read gave many rows, remembered so that their next reads are
// read in pieces from the start: whether a read is long is known only once its rows are in,
// and the first long read of a key runs in one go. Safe from any thread. At most `capacity`
// keys are held; a key not read long for `memory` is forgotten, and so is one whose read gave
// fewer than `longRows` rows.
class LongReads {
  public:
    using Clock = std::chrono::steady_clock;

    LongReads(std::size_t longRows, std::size_t capacity, Clock::duration memory)
        : longRows_(longRows), capacity_(capacity), memory_(memory) {}

    // Whether the key's last read, within the memory, gave many rows.
    [[nodiscard]] bool Long(std::int64_t key, Clock::time_point now = Clock::now()) const;
    // A read of the key gave `rows` rows.
    void Read(std::int64_t key, std::size_t rows, Clock::time_point now = Clock::now());

  private:
    const std::size_t longRows_;
    const std::size_t capacity_;
    const Clock::duration memory_;
    mutable std::mutex lock_;
    std::unordered_map<std::int64_t, Clock::time_point> lastLong_;
};

}  // namespace talvora::repositories
