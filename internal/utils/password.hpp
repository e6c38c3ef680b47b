#pragma once

#include "internal/platform/crypto/bcrypt.hpp"

namespace talvora::utils {

// The service's passwords are bcrypt hashes at kBcryptCost; the hashing itself is the crypto
// facility's.
using crypto::CheckPasswordHash;
using crypto::HashPassword;
using crypto::kBcryptCost;
using crypto::kMaxPasswordBytes;

}  // namespace talvora::utils
