/*
 * Pins down the unpadded base64url encoder and decoder. One table of byte and text pairs drives
 * both directions, a round trip runs over growing prefixes of a counting byte string, and a last
 * table fixes what the decoder skips, tolerates or refuses. A refusal is an empty optional, which
 * stays distinct from a successful decoding to zero bytes.
 */
#include "internal/platform/crypto/base64url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::crypto {
namespace {

using namespace std::string_view_literals;

// The entry of NUL bytes needs its sv suffix: a view made from a plain literal would end at the
// first NUL and be empty.
struct Vector {
    std::string_view bytes;
    std::string_view text;
};

// RFC 4648's test vectors without their padding, and bytes that need the two characters in which
// base64url differs from base64 ("-" and "_" for "+" and "/").
constexpr auto kVectors = std::to_array<Vector>({
    {"", ""},
    {"f", "Zg"},
    {"fo", "Zm8"},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg"},
    {"fooba", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff", "-_8"},
    {"\xfb\xef\xbe", "----"},
    {"\xff\xff\xff", "____"},
    {"\0\0\0\0"sv, "AAAAAA"},
});

TEST(Base64UrlTest, EncodesKnownVectorsWithoutPadding) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(EncodeBase64Url(v.bytes), v.text) << v.text;
    }
}

TEST(Base64UrlTest, DecodesKnownVectors) {
    for (const Vector& v : kVectors) {
        // Wrapping the expected bytes in an optional makes a refused text fail the comparison,
        // even for the empty vector.
        EXPECT_EQ(DecodeBase64Url(v.text), std::optional<std::string>(v.bytes)) << v.text;
    }
}

TEST(Base64UrlTest, EveryByteValueGoesThereAndBack) {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    // As 37 leaves 1 modulo 3, the lengths 0, 37, 74 leave 0, 1 and 2, so whole three-byte groups
    // and both short endings are met.
    for (std::size_t size = 0; size <= bytes.size(); size += 37) {
        const std::string_view part = std::string_view(bytes).substr(0, size);
        const std::string text = EncodeBase64Url(part);
        const std::optional<std::string> decoded = DecodeBase64Url(text);
        ASSERT_TRUE(decoded.has_value()) << size;
        EXPECT_EQ(*decoded, part);
        EXPECT_LE(decoded->size(), DecodedBase64UrlBound(text.size()));
    }
}

TEST(Base64UrlTest, ReadsOnlyUnpaddedBase64UrlSkippingLineBreaks) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;  // nullopt: refused
    };
    // A lone character after the groups of four, as in "Z" or "Zm9vY", holds six bits, fewer than
    // one byte, so it is refused.
    const auto cases = std::to_array<Case>({
        {"Zm9v\r\nYmFy", "foobar"},
        {"\nZg\r", "f"},
        // The unused low bits of the last character are ignored, as many decoders do.
        {"Zh", "f"},
        {"Zg==", std::nullopt},
        {"Zm8=", std::nullopt},
        {"Z", std::nullopt},
        {"Zm9vY", std::nullopt},
        {"+/8", std::nullopt},
        {"Zm9v YmFy", std::nullopt},
        {"Zm9v\tYmFy", std::nullopt},
        {"Zm\0v"sv, std::nullopt},
        {"Zm9v\xc3\xa9", std::nullopt},
    });
    for (const Case& c : cases) {
        const std::optional<std::string> decoded = DecodeBase64Url(c.text);
        // This must stop the test on a mismatch, since the dereference below needs both sides to
        // hold a value.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (c.bytes) {
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace talvora::crypto
