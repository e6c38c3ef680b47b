#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/infrastructure/security/secret_bytes.hpp"
#include "internal/platform/crypto/bcrypt_interleaved.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security::hashing {

// One message each way per job, whole (sequenced packets keep a message's bounds). Every
// message starts with the job's sequence number, which its answer echoes:
//   request  sequence | 'H' | password length (one byte) | password
//            sequence | 'C' | password length (one byte) | password | stored hash
//   answer   sequence | 'Y' | new hash (60 characters), or sequence | 'N' (hashing failed)
//            sequence | 'Y' or 'N' (check)
using Sequence = std::uint32_t;
inline constexpr std::size_t kSequenceBytes = sizeof(Sequence);
// Longest stored hash sent to the child; a longer text is no bcrypt hash and is checked (and
// refused) in process.
inline constexpr std::size_t kMaxHashBytes = 128;
inline constexpr std::size_t kMaxRequest =
    kSequenceBytes + 2 + utils::kMaxPasswordBytes + kMaxHashBytes;
inline constexpr std::size_t kNewHashBytes = 60;
inline constexpr std::size_t kMaxAnswer = kSequenceBytes + 1 + kNewHashBytes;

SecretBytes HashRequest(Sequence sequence, std::string_view password);
// Only a password's first kMaxPasswordBytes count for bcrypt, so no more of it is sent.
SecretBytes CheckRequest(Sequence sequence, std::string_view password, std::string_view hash);

struct Request {
    Sequence sequence;
    crypto::PasswordWork work;  // views into the request's bytes
};
// Nullopt when the bytes are no request.
std::optional<Request> ReadRequest(std::string_view bytes);

std::string Answer(Sequence sequence, const crypto::PasswordOutcome& outcome);
// An answer no reader takes for a result: for a malformed request.
std::string Refusal(Sequence sequence);

// The child's answer to a hash or a check, read with suspicion: nullopt unless it is exactly
// what an answer to job `sequence` looks like (a new hash must be a readable 60-character
// "$2a$10$" text). A hash the child failed to compute is nullopt too: the caller then hashes
// in process, which gives the failure's own error.
std::optional<std::string> ReadHashAnswer(std::string_view answer, Sequence sequence);
std::optional<bool> ReadCheckAnswer(std::string_view answer, Sequence sequence);

}  // namespace talvora::security::hashing
