#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::services {

// A hash or check refused at once because too many wait already: the sign-in or registration
// is answered now rather than queued without limit, with the wait after which one is likely to
// be taken.
struct HashingBusy {
    std::int64_t retryAfterSeconds = 1;

    [[nodiscard]] std::string Error() const { return "password hashing: too many waiting"; }
};

// Password hashing as the services see it: the work is slow by design, so it runs wherever the
// implementation sends it, never on the caller's thread.
class PasswordHasher {
  public:
    PasswordHasher() = default;
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;
    PasswordHasher(PasswordHasher&&) = delete;
    PasswordHasher& operator=(PasswordHasher&&) = delete;
    virtual ~PasswordHasher() = default;

    // `ctx` is the request's: work still waiting to start when its client has gone is skipped,
    // for callers whose result could no longer change anything. A skipped Hash gives the
    // Canceled error (registration then stores nothing, as its insert would have been refused
    // anyway); a skipped Check gives false. Either gives the HashingBusy error, without
    // hashing, when the queue of password work is full.
    virtual boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                             async::CancelToken ctx) const = 0;
    virtual boost::asio::awaitable<Result<bool>> Check(std::string password, std::string hash,
                                                       async::CancelToken ctx) const = 0;
};

}  // namespace talvora::services
