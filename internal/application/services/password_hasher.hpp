#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/platform/errors/result.hpp"

namespace talvora::services {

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

    virtual boost::asio::awaitable<Result<std::string>> Hash(std::string password) const = 0;
    virtual boost::asio::awaitable<bool> Check(std::string password, std::string hash) const = 0;
};

}  // namespace talvora::services
