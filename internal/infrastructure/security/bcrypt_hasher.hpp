#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "internal/application/services/password_hasher.hpp"

namespace talvora::security {

// bcrypt (HashPassword / CheckPasswordHash) on `hashing`, an executor of its own, so a flood
// of sign-ins queues only behind other password work, never behind the database's calls.
std::shared_ptr<services::PasswordHasher> NewBcryptHasher(boost::asio::any_io_executor hashing);

}  // namespace talvora::security
