/*
 * Fills a vector with read-only /dev/null descriptors up to the count, all or none, so that
 * closing them frees that many at once.
 */
#include "internal/platform/http/transport/descriptor_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace talvora::http {

Error DescriptorReserve::Refill() {
    while (held_.size() < count_) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Saved before Release, whose close calls may overwrite errno.
            const int error = errno;
            Release();
            return MakeError(std::strerror(error));
        }
        held_.push_back(fd);
    }
    return {};
}

void DescriptorReserve::Release() {
    for (const int fd : held_) {
        ::close(fd);
    }
    held_.clear();
}

}  // namespace talvora::http
