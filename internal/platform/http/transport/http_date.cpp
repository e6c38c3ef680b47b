/*
 * Keeps the formatted text and its second per thread, so no lock is needed; the returned reference
 * changes with a later call on the same thread.
 */
#include "internal/platform/http/transport/http_date.hpp"

#include <ctime>

namespace talvora::http {

const std::string& HttpDate() {
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    // The empty check forces the first formatting even if the clock reads 0, the initial
    // cachedSecond.
    if (now != cachedSecond || cached.empty()) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buf[64];
        const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cached.assign(buf, n);
        cachedSecond = now;
    }
    return cached;
}

}  // namespace talvora::http
