#include "internal/platform/http/transport/heap.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// WORKAROUND(gcc-12): GCC 12 ships no header declaring the sanitizer runtime's own call.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace talvora::http {

void KeepLargeAllocationsReturnable() {
    constexpr int kMmapThreshold = 128 << 10;  // glibc's initial value, kept from now on
    constexpr int kTrimThreshold = 1 << 20;
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ReturnFreedMemory() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator holds freed blocks in quarantine and returns pages only now
    // and then; in that build this is the same promise.
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
}

}  // namespace talvora::http
