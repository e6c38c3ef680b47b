#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "internal/application/services/password_hasher.hpp"

namespace talvora::security {

// bcrypt (HashPassword / CheckPasswordHash) on the worker pool.
std::shared_ptr<services::PasswordHasher> NewBcryptHasher(boost::asio::any_io_executor workers);

}  // namespace talvora::security
