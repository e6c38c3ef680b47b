#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace talvora::crypto {

// The hash functions an HmacKey computes MACs with.
enum class HmacHash { Sha256, Sha384, Sha512 };

// Room for the longest MAC, HMAC-SHA-512's.
inline constexpr std::size_t kMaxMacSize = 64;
using MacBytes = std::array<std::uint8_t, kMaxMacSize>;

// An HMAC key made ready once: its inner and outer pads are hashed for every HmacHash when the
// key is made, not for every message. Copies share the prepared state, which no MAC changes.
class HmacKey {
  public:
    explicit HmacKey(std::string_view key);

    // The MAC of `message`; returns its length (32, 48 or 64 bytes),
    // which are the first bytes of `out`.
    std::size_t Mac(HmacHash hash, std::string_view message, MacBytes& out) const;

    // Whether `mac` is the MAC of `message`. The bytes are compared in constant time, so the
    // time taken tells nothing of how much of a forged MAC was right.
    [[nodiscard]] bool Matches(HmacHash hash, std::string_view message,
                               std::span<const std::uint8_t> mac) const;

  private:
    struct Prepared;
    std::shared_ptr<const Prepared> prepared_;
};

}  // namespace talvora::crypto
