#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "internal/application/services/password_hasher.hpp"
#include "internal/infrastructure/security/hashing_process.hpp"

namespace talvora::security {

// bcrypt (HashPassword / CheckPasswordHash) on `hashing`, an executor of its own, so a flood
// of sign-ins queues only behind other password work, never behind the database's calls. With
// `process`, a job's thread hands the hash to that child and waits for it; without one, or
// when the child cannot answer, the job hashes in this process.
std::shared_ptr<services::PasswordHasher> NewBcryptHasher(
    boost::asio::any_io_executor hashing, std::shared_ptr<HashingProcess> process = nullptr);

}  // namespace talvora::security
