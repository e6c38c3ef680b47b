/*
 * Checks an HMAC key that is prepared once and then used with SHA-256, SHA-384 and SHA-512.
 * Published known answers feed the tests: FromHex turns the expected text into bytes, and MacOf
 * gives the computed MAC at its true length. Besides correct values, the tests require that
 * computing a MAC leaves the key and its copies as they were, and that Matches refuses a MAC that
 * is altered, cut, extended or made with another hash, key or message.
 */
#include "internal/platform/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/text/hex.hpp"

namespace talvora::crypto {
namespace {

// Two digits make one byte: "b0" gives 11 * 16 + 0 = 176. Testing i + 1 against the size, rather
// than i against size - 1, keeps an empty string from wrapping the unsigned size; an odd last
// digit would be dropped.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(text::HexValue(hex[i]) * 16 + text::HexValue(hex[i + 1])));
    }
    return bytes;
}

std::string Repeated(char byte, std::size_t times) {
    return std::string(times, byte);
}

// Both ends are included: Counting(1, 25) gives the 25 bytes 0x01 to 0x19 that serve as the key of
// case 4.
std::string Counting(std::size_t from, std::size_t to) {
    std::string bytes;
    for (std::size_t b = from; b <= to; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

// Mac fills a buffer that fits the longest MAC and returns the length used: 32, 48 or 64 bytes for
// the three hashes. The unused rest has to be cut off, or the shorter MACs would not equal their
// expected bytes.
std::vector<std::uint8_t> MacOf(const HmacKey& key, HmacHash hash, std::string_view message) {
    MacBytes out{};
    const std::size_t size = key.Mac(hash, message, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)};
}

// One key and message with the expected MAC under each hash, as 64, 96 and 128 hex digits.
struct KnownMac {
    std::string name;
    std::string key;
    std::string message;
    std::string_view sha256;
    std::string_view sha384;
    std::string_view sha512;
};

// RFC 4231's test cases (all but the fifth, whose MACs are truncated).
std::vector<KnownMac> Rfc4231() {
    return {
        {"1", Repeated('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
         "2fa9cb6",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "ea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"2: a key shorter than the digest", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "ab21649",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"3", Repeated('\xaa', 20), Repeated('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e10"
         "1a34f27",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47"
         "e67c807b946a337bee8942674278859e13292fb"},
        {"4", Counting(1, 25), Repeated('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c"
         "674cffb",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
         "5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"6: a key longer than the block", Repeated('\xaa', 131),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
         "3f44952",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"7: key and message longer than the block", Repeated('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The "
         "key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110"
         "c46523e",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
         "3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
}

TEST(HmacKeyTest, GivesRfc4231Macs) {
    for (const KnownMac& c : Rfc4231()) {
        SCOPED_TRACE(c.name);
        // One key object serves all three hashes. The 131-byte keys exceed both SHA-256's 64-byte
        // block and the 128-byte block of SHA-384 and SHA-512, so they take the path where the key
        // is hashed first; the other keys are short enough to be padded.
        const HmacKey key(c.key);
        EXPECT_EQ(MacOf(key, HmacHash::Sha256, c.message), FromHex(c.sha256));
        EXPECT_EQ(MacOf(key, HmacHash::Sha384, c.message), FromHex(c.sha384));
        EXPECT_EQ(MacOf(key, HmacHash::Sha512, c.message), FromHex(c.sha512));
    }
}

// The prepared state is only read: MACs of other messages in between, through a copy of the key
// or the key itself, leave every later MAC as it was.
TEST(HmacKeyTest, MacsLeaveThePreparedKeyUnchanged) {
    // The vector has to stay alive in a local, because jefe refers to one of its elements. Index 1
    // is the RFC's case 2.
    const std::vector<KnownMac> cases = Rfc4231();
    const KnownMac& jefe = cases[1];
    const HmacKey key(jefe.key);
    const HmacKey copy = key;  // NOLINT(performance-unnecessary-copy-initialization)
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(MacOf(key, HmacHash::Sha256, jefe.message), FromHex(jefe.sha256));
        // The value of this MAC does not matter, so only its presence is checked. It puts the copy
        // to use between the compared MACs, where leftover state, or state shared with the
        // original, could show.
        EXPECT_FALSE(MacOf(copy, HmacHash::Sha512, "another message").empty());
        EXPECT_EQ(MacOf(copy, HmacHash::Sha384, jefe.message), FromHex(jefe.sha384));
        EXPECT_EQ(MacOf(key, HmacHash::Sha512, jefe.message), FromHex(jefe.sha512));
    }
}

TEST(HmacKeyTest, MatchesOnlyTheWholeMacOfThatHash) {
    const std::vector<KnownMac> cases = Rfc4231();
    const KnownMac& jefe = cases[1];
    const HmacKey key(jefe.key);
    const std::vector<std::uint8_t> mac = FromHex(jefe.sha256);
    EXPECT_TRUE(key.Matches(HmacHash::Sha256, jefe.message, mac));

    // The flips touch the lowest bit of the first byte and the highest bit of the last, so a
    // comparison that skips either end is caught.
    std::vector<std::uint8_t> flippedFirst = mac;
    flippedFirst.front() ^= 0x01U;
    std::vector<std::uint8_t> flippedLast = mac;
    flippedLast.back() ^= 0x80U;
    // A correct beginning is not enough, and neither is the correct MAC with a zero byte after it:
    // the length has to agree as well.
    const std::vector<std::uint8_t> truncated(mac.begin(), mac.end() - 1);
    std::vector<std::uint8_t> extended = mac;
    extended.push_back(0);
    const std::vector<std::uint8_t> sha384 = FromHex(jefe.sha384);
    // These 32 bytes have the right length for SHA-256, so only their contents can give them away.
    const std::vector<std::uint8_t> sha384Prefix(sha384.begin(), sha384.begin() + 32);

    struct Case {
        std::string_view name;
        HmacHash hash;
        std::string_view message;
        // The span does not own its bytes, so the vectors above must outlive the table.
        std::span<const std::uint8_t> mac;
    };
    const auto refused = std::to_array<Case>({
        {"first byte flipped", HmacHash::Sha256, jefe.message, flippedFirst},
        {"last byte flipped", HmacHash::Sha256, jefe.message, flippedLast},
        {"one byte short", HmacHash::Sha256, jefe.message, truncated},
        {"one byte over", HmacHash::Sha256, jefe.message, extended},
        {"empty", HmacHash::Sha256, jefe.message, {}},
        {"another message", HmacHash::Sha256, "what do ya want for something?", mac},
        {"checked under SHA-384", HmacHash::Sha384, jefe.message, mac},
        {"SHA-384's MAC cut to SHA-256's length", HmacHash::Sha256, jefe.message, sha384Prefix},
    });
    for (const Case& c : refused) {
        EXPECT_FALSE(key.Matches(c.hash, c.message, c.mac)) << c.name;
    }
    // Only the case of the key's first letter differs, and that must be enough for a refusal.
    EXPECT_FALSE(HmacKey("jefe").Matches(HmacHash::Sha256, jefe.message, mac));
    // The full 48-byte MAC passes under its own hash, so the refusals that involve SHA-384 above
    // come from the mismatch and not from the hash being unsupported.
    EXPECT_TRUE(key.Matches(HmacHash::Sha384, jefe.message, sha384));
}

}  // namespace
}  // namespace talvora::crypto
