#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.hpp"

namespace talvora::crypto {

// bcrypt's work factor for new hashes (2^10 rounds, about 55 ms of CPU here).
inline constexpr int kBcryptCost = 10;

// bcrypt reads at most this many bytes of a password.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// A 60-character "$2a$10$..." bcrypt hash of the password's bytes under a fresh random salt.
// Refuses passwords longer than kMaxPasswordBytes rather than silently ignoring their tail.
Result<std::string> HashPassword(std::string_view password);

// Whether `hash` is a bcrypt hash ("$2$", "$2a$", "$2b$", "$2y$", cost 04..31) of `password`.
// Only the first kMaxPasswordBytes bytes of the password count; an unreadable hash never matches,
// nor does one above kHighestCheckedCost, which is refused without hashing.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

// bcrypt's text: its own base64 alphabet, the salt's length in it, the work factors it allows.
inline constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kBcryptSaltChars = 22;
inline constexpr int kMinBcryptCost = 4;
inline constexpr int kMaxBcryptCost = 31;
// The highest work factor a stored hash is checked under. Every hash this service writes is
// kBcryptCost; each step above doubles the work, and cost 31 would hold a core for about 32
// hours. Cost 16 (about 3.5 s here) leaves room for hashes imported from elsewhere.
inline constexpr int kHighestCheckedCost = 16;

// A stored bcrypt hash read apart: "$2" [minor letter] "$" cost "$" salt digest.
struct BcryptHashText {
    int cost;                 // 4..31
    std::string_view salt;    // 22 characters of bcrypt's base64
    std::string_view digest;  // 31 characters of bcrypt's base64
};
// Nullopt when `text` is not of that shape.
std::optional<BcryptHashText> ReadBcryptHash(std::string_view text);

}  // namespace talvora::crypto
