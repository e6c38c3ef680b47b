#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors/result.hpp"

namespace talvora::crypto {

// bcrypt for several passwords at once, on one thread. One Blowfish encryption is a chain of
// dependent table loads that leaves most of a core's execution units idle, so hashes computed
// side by side (the ways of an interleave) share the time: four take about 1.4 times as long as one
// here, and give the same bytes as HashPassword and CheckPasswordHash (nettle) would, one by one.
inline constexpr std::size_t kBcryptWays = 4;

// One password's bcrypt work: hash it under a fresh salt (no `storedHash`), or check it against
// `storedHash`.
struct PasswordWork {
    std::string_view password;
    std::optional<std::string_view> storedHash;
};

// HashPassword's answer for a hash, CheckPasswordHash's for a check.
using PasswordOutcome = std::variant<Result<std::string>, bool>;

// The work factor (log2 of the rounds) `work` runs under; works of one factor can share an
// interleave. Nullopt when it needs no rounds: a password too long to hash, an unreadable stored
// hash or one above kHighestCheckedCost (refused at once).
std::optional<int> WorkFactor(const PasswordWork& work);

// Called after each round of the key schedule (2^cost rounds, some 60-80 microseconds each at
// the service's cost), for a caller that hashes in the background to offer its core to others.
using BetweenRounds = std::function<void()>;

// The outcome of each work, in order. Up to kBcryptWays works of one work factor run side by
// side, calling `betweenRounds` (when given) after each round; any other mix, or a single work,
// runs one by one through nettle (a lone work leaves the other cores free, and nettle hashes
// one password in 55 ms where a way of its own takes 63).
std::vector<PasswordOutcome> DoPasswordWork(std::span<const PasswordWork> works,
                                            const BetweenRounds& betweenRounds = {});

// The interleave itself: the "$2b$" hash text of each (password, salt) under 2^cost rounds, as
// nettle's blowfish_bcrypt_hash gives it (the password's first 72 bytes count, then a NUL).
// Nothing for more than kBcryptWays inputs or a cost outside 4..31.
inline constexpr std::size_t kBcryptSaltBytes = 16;
using BcryptSalt = std::array<std::uint8_t, kBcryptSaltBytes>;
struct BcryptInput {
    std::string_view password;
    BcryptSalt salt;
};
std::vector<std::string> BcryptHashes(int cost, std::span<const BcryptInput> inputs);

// A known-answer test of the interleave: four passwords (the empty one, bytes with the high bit
// set, one past bcrypt's 72 bytes) side by side at cost 4, against the hash texts another bcrypt
// implementation gives them. False when any way differs. `corruptWay` (for tests) alters that
// way's result before the comparison, as a fault in the interleave would.
bool BcryptInterleavePassesSelfTest(std::optional<std::size_t> corruptWay = std::nullopt);

// The salt of a stored hash's 22 salt characters (the last one's low four bits unused);
// nullopt for another length or a character outside bcrypt's alphabet.
std::optional<BcryptSalt> BcryptSaltOf(std::string_view text);

}  // namespace talvora::crypto
