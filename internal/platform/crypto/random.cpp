#include "internal/platform/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace talvora::crypto {

Error FillRandom(std::span<std::uint8_t> out) {
    // getrandom may return fewer bytes than asked (large requests, signals), so keep asking.
    while (!out.empty()) {
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            const int code = errno;
            if (code == EINTR) {
                continue;
            }
            return MakeError("getrandom: " + std::system_category().message(code));
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace talvora::crypto
