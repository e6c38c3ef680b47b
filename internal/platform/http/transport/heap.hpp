#pragma once

#include <cstddef>

namespace talvora::http {

// What a request may make the process hold should go back to the operating system once the
// request is over. glibc's allocator raises its mmap threshold after every large free, so later
// large buffers land in heaps that are rarely trimmed; fixing the thresholds once keeps large
// buffers in mappings of their own that are returned the moment they are freed.
void KeepLargeAllocationsReturnable();

// A request or connection is said to have held much once it buffered this many bytes: four
// times the largest header block an honest client sends, a quarter of the most one may.
inline constexpr std::size_t kLargeHolding = std::size_t{256} << 10;

// Returns freed memory the allocator still keeps (small blocks left behind by a large request,
// such as header fields or parser nodes) to the operating system. It walks the whole heap, so
// it is called only after a request or connection that held much.
void ReturnFreedMemory();

}  // namespace talvora::http
