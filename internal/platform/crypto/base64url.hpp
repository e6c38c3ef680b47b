#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::crypto {

// base64url (RFC 4648, section 5) without "=" padding, the form signed tokens use for their
// segments.

// `data` as unpadded base64url.
std::string EncodeBase64Url(std::string_view data);

namespace detail {

// The sextet of each base64url character; line breaks are skipped and anything else is refused.
inline constexpr std::int8_t kInvalidSextet = -1;
inline constexpr std::int8_t kSkippedSextet = -2;
inline constexpr std::array<std::int8_t, 256> kBase64UrlSextets = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(kInvalidSextet);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    table['\r'] = kSkippedSextet;
    table['\n'] = kSkippedSextet;
    return table;
}();

}  // namespace detail

// Decodes unpadded base64url `text`, handing each byte to `put`. CR and LF are skipped, and the
// unused low bits of the last character are ignored; anything else outside the alphabet, "="
// included, is refused, and so is a length that leaves six bits over. False when refused (some
// bytes may have gone to `put` by then). Nettle's decoder is not used because it accepts padding
// and skips any white space. A template so that the caller's `put` is inlined.
template <typename Put>
bool DecodeBase64UrlTo(std::string_view text, Put&& put) {
    std::uint32_t pending = 0;
    int pendingBits = 0;
    std::size_t characters = 0;
    for (const char c : text) {
        const std::int8_t sextet = detail::kBase64UrlSextets[static_cast<unsigned char>(c)];
        if (sextet < 0) {
            if (sextet == detail::kSkippedSextet) {
                continue;
            }
            return false;
        }
        ++characters;
        pending = (pending << 6) | static_cast<std::uint32_t>(sextet);
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            put(static_cast<std::uint8_t>((pending >> pendingBits) & 0xFFU));
        }
    }
    return characters % 4 != 1;  // six bits cannot end a byte
}

// The most bytes base64url text of `size` characters decodes to.
constexpr std::size_t DecodedBase64UrlBound(std::size_t size) {
    return size / 4 * 3 + 2;
}

// The bytes of unpadded base64url `text`, read as DecodeBase64UrlTo reads it; nullopt when
// refused.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace talvora::crypto
