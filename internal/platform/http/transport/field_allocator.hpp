#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace talvora::http {

// Blocks for header fields, kept by each thread for reuse: a request's fields and its answer's
// are a handful of small blocks that every request would otherwise take from malloc and give
// back. Blocks up to a few hundred bytes come from the thread's lists, larger ones straight from
// operator new. A block may be given back on another thread than the one that took it; it then
// joins that thread's list. Each thread keeps a bounded number of blocks, freed when it ends.
namespace field_blocks {

// The most blocks of one size a thread keeps: enough for the fields of a few requests in flight
// on the thread at once.
inline constexpr std::size_t kKeptPerSize = 64;
// The largest block kept; larger ones come from operator new and go back to it.
inline constexpr std::size_t kLargestKept = 256;

[[nodiscard]] void* Take(std::size_t bytes);
void Give(void* block, std::size_t bytes) noexcept;

// Blocks the calling thread keeps for reuse now (for tests).
[[nodiscard]] std::size_t KeptByThisThread() noexcept;

}  // namespace field_blocks

// The allocator of the request's and the answer's header fields. Stateless: every instance
// gives back what any other took.
template <typename T>
class FieldAllocator {
  public:
    // The names the standard's allocator requirements give.
    using value_type = T;  // NOLINT(readability-identifier-naming)

    FieldAllocator() noexcept = default;
    // Implicit, as the allocator requirements ask of the rebound copy.
    template <typename U>
    // NOLINTNEXTLINE(google-explicit-constructor)
    FieldAllocator(const FieldAllocator<U>& /*other*/) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {  // NOLINT(readability-identifier-naming)
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(field_blocks::Take(n * sizeof(T)));
    }

    void deallocate(T* block, std::size_t n) noexcept {  // NOLINT(readability-identifier-naming)
        field_blocks::Give(block, n * sizeof(T));
    }

    template <typename U>
    bool operator==(const FieldAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

}  // namespace talvora::http
