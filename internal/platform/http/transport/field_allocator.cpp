#include "internal/platform/http/transport/field_allocator.hpp"

#include <array>
#include <memory>

namespace talvora::http::field_blocks {
namespace {

// A header field's block holds Beast's bookkeeping (some 60 bytes), its name and its value: the
// usual fields fit the first two sizes, a long User-Agent or token the third.
constexpr std::array<std::size_t, 3> kBlockBytes = {64, 128, kLargestKept};
constexpr std::size_t kNoSize = kBlockBytes.size();

// The sanitizer build takes every block from operator new, so that it still sees a field used
// after it was freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
constexpr bool kKeepBlocks = !__has_feature(address_sanitizer);  // clang's way of telling
#else
constexpr bool kKeepBlocks = true;
#endif

std::size_t SizeIndex(std::size_t bytes) noexcept {
    if (!kKeepBlocks) {
        return kNoSize;
    }
    for (std::size_t i = 0; i < kBlockBytes.size(); ++i) {
        if (bytes <= kBlockBytes[i]) {
            return i;
        }
    }
    return kNoSize;
}

struct FreeBlock {
    FreeBlock* next;
};

struct Lists {
    Lists() = default;
    Lists(const Lists&) = delete;
    Lists& operator=(const Lists&) = delete;
    Lists(Lists&&) = delete;
    Lists& operator=(Lists&&) = delete;
    ~Lists();

    std::array<FreeBlock*, kBlockBytes.size()> heads{};
    std::array<std::size_t, kBlockBytes.size()> counts{};
};

// Trivially destructible, so still readable while the thread's other objects are destroyed:
// fields destroyed after the lists (by a later thread_local destructor) go straight back to
// operator delete.
thread_local bool tListsGone = false;

Lists::~Lists() {
    tListsGone = true;
    for (FreeBlock*& head : heads) {
        while (head != nullptr) {
            FreeBlock* const next = head->next;
            ::operator delete(head);
            head = next;
        }
    }
}

Lists* ThreadLists() noexcept {
    if (tListsGone) {
        return nullptr;
    }
    thread_local Lists lists;
    return &lists;
}

}  // namespace

void* Take(std::size_t bytes) {
    const std::size_t index = SizeIndex(bytes);
    if (index == kNoSize) {
        return ::operator new(bytes);
    }
    if (Lists* const lists = ThreadLists(); lists != nullptr && lists->heads[index] != nullptr) {
        FreeBlock* const block = lists->heads[index];
        lists->heads[index] = block->next;
        --lists->counts[index];
        return block;
    }
    return ::operator new(kBlockBytes[index]);
}

void Give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    const std::size_t index = SizeIndex(bytes);
    Lists* const lists = index == kNoSize ? nullptr : ThreadLists();
    if (lists == nullptr || lists->counts[index] >= kKeptPerSize) {
        ::operator delete(block);
        return;
    }
    lists->heads[index] =
        std::construct_at(static_cast<FreeBlock*>(block), FreeBlock{.next = lists->heads[index]});
    ++lists->counts[index];
}

std::size_t KeptByThisThread() noexcept {
    const Lists* const lists = ThreadLists();
    if (lists == nullptr) {
        return 0;
    }
    std::size_t kept = 0;
    for (const std::size_t count : lists->counts) {
        kept += count;
    }
    return kept;
}

}  // namespace talvora::http::field_blocks
