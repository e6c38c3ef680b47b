/*
 * Checks bcrypt for one password at a time. CheckPasswordHash is tried on hashes made by other
 * tools, on malformed texts and around the 72-byte limit; HashPassword is tried for its output
 * format, fresh salts and refusals. The two treat long passwords differently: checking ignores
 * bytes after the 72nd, while hashing refuses the password.
 */
#include "internal/platform/crypto/bcrypt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace talvora::crypto {
namespace {

using namespace std::string_view_literals;

// Hashes computed with python3-bcrypt and confirmed with the system's crypt(3) (libxcrypt), except
// where a case says otherwise.
struct KnownHash {
    std::string_view name;
    std::string_view password;
    std::string_view hash;
};

constexpr std::string_view k72Bytes =
    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrst";

TEST(CheckPasswordHashTest, AcceptsKnownHashesOfEveryVersion) {
    const auto cases = std::to_array<KnownHash>({
        {"2a", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
        {"2a empty password", "", "$2a$05$abcdefghijklmnopqrstuu0oImNDIy4flhldV9YqunRgBAePKmw7m"},
        // python3-bcrypt's $2a$, which is $2b$; crypt(3) applies its own 0xFF countermeasure.
        {"2a with 0xFF bytes", "\xff\xff\xa3",
         "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
        {"2b", "clinic-pass", "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i"},
        {"2b 72 bytes", k72Bytes, "$2b$04$XXXXXXXXXXXXXXXXXXXXXO6BvhZg3pP4lz2m.MQN99b5a2cQoy536"},
        // Made by htpasswd -B.
        {"2y", "Appointment#42", "$2y$04$PNdP9SmQv6OyuC9f7ArmXOWU8tZVu8Iu5TxwqIsXx/yRl/5Qius/K"},
        // The $2b$ hash above relabelled: the version letter plays no part in the computation.
        {"2", "clinic-pass", "$2$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i"},
    });
    for (const KnownHash& c : cases) {
        EXPECT_TRUE(CheckPasswordHash(c.password, c.hash)) << c.name;
        // The extra byte goes in front because one appended to the 72-byte password would be
        // ignored and the hash would still match.
        EXPECT_FALSE(CheckPasswordHash(std::string("x").append(c.password), c.hash)) << c.name;
    }
}

TEST(CheckPasswordHashTest, RejectsTheOldCountermeasureVariantOf2a) {
    // What crypt(3) and nettle's own "2a" produce for this password; other bcrypts never do.
    EXPECT_FALSE(CheckPasswordHash("\xff\xff\xa3",
                                   "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85."));
}

TEST(CheckPasswordHashTest, UsesOnlyTheFirst72Bytes) {
    const std::string longer = std::string(k72Bytes) + "EXTRA";
    EXPECT_TRUE(
        CheckPasswordHash(longer, "$2b$04$XXXXXXXXXXXXXXXXXXXXXO6BvhZg3pP4lz2m.MQN99b5a2cQoy536"));
    // The 72nd byte itself must still count, so changing the final 't' to 'X' has to break the
    // match.
    std::string changedLast(k72Bytes);
    changedLast.back() = 'X';
    EXPECT_FALSE(CheckPasswordHash(changedLast,
                                   "$2b$04$XXXXXXXXXXXXXXXXXXXXXO6BvhZg3pP4lz2m.MQN99b5a2cQoy536"));
}

TEST(CheckPasswordHashTest, RejectsMalformedHashes) {
    constexpr std::string_view kGood =
        "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    // Returns kGood with one byte replaced. Its indexes are: 0 '$', 1 and 2 the version, 3 '$', 4
    // and 5 the cost, 6 '$', 7 to 28 the salt, 29 to 59 the digest.
    const auto withByte = [&](std::size_t at, char c) {
        std::string h(kGood);
        h[at] = c;
        return h;
    };
    // Costs 03 and 32 lie just outside the range 4 to 31. In "hash altered" the last character
    // goes from 'i' (36) to 'j' (37), which differ only in a low bit the 23-byte digest does not
    // use; it must still be refused, so the digest is held to its exact text, unlike the salt's
    // last character.
    const auto cases = std::to_array<std::pair<std::string_view, std::string>>({
        {"empty", ""},
        {"short", std::string(kGood.substr(0, 58))},
        {"no leading $", "x" + std::string(kGood.substr(1))},
        {"version 3", withByte(1, '3')},
        {"minor not a letter", withByte(2, '1')},
        {"no $ after version", withByte(3, 'x')},
        {"cost 03", withByte(5, '3')},
        {"cost 32", "$2b$32$" + std::string(kGood.substr(7))},
        {"cost not digits", withByte(5, 'a')},
        {"no $ after cost", "$2b$04x" + std::string(kGood.substr(7))},
        {"salt outside alphabet", withByte(10, '+')},
        {"salt with =", withByte(28, '=')},
        {"hash one char short", std::string(kGood.substr(0, kGood.size() - 1))},
        {"hash one char long", std::string(kGood) + "a"},
        {"hash altered", withByte(kGood.size() - 1, 'j')},
    });
    for (const auto& [name, hash] : cases) {
        // The password is the one kGood was made from, so a refusal can only come from the change
        // to the text.
        EXPECT_FALSE(CheckPasswordHash("clinic-pass", hash)) << name;
    }
}

TEST(HashPasswordTest, WritesA2aCost10HashThatVerifies) {
    const Result<std::string> hash = HashPassword("correct horse");
    ASSERT_TRUE(hash.ok()) << hash.error().message();
    ASSERT_EQ(hash->size(), 60U);
    EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
    // From index 7 on, salt and digest use only bcrypt's own 64 characters, so the search must
    // find nothing else.
    EXPECT_EQ(hash->find_first_not_of(
                  "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
              std::string::npos);
    EXPECT_TRUE(CheckPasswordHash("correct horse", *hash));
    EXPECT_FALSE(CheckPasswordHash("correct horse ", *hash));
}

TEST(HashPasswordTest, SaltsEveryHash) {
    const Result<std::string> first = HashPassword("same");
    const Result<std::string> second = HashPassword("same");
    ASSERT_TRUE(first.ok() && second.ok());
    // The salts are compared on their own, as they are what has to differ when the password is the
    // same.
    EXPECT_NE(first->substr(7, 22), second->substr(7, 22));
    EXPECT_NE(*first, *second);
}

TEST(HashPasswordTest, Accepts72BytesAndRefuses73) {
    const Result<std::string> hash = HashPassword(k72Bytes);
    ASSERT_TRUE(hash.ok()) << hash.error().message();
    // Checking accepts the longer password because it stops at 72 bytes, though hashing even one
    // extra byte is refused below.
    EXPECT_TRUE(CheckPasswordHash(std::string(k72Bytes) + "tail", *hash));

    const Result<std::string> refused = HashPassword(std::string(k72Bytes) + "u");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "bcrypt: password length exceeds 72 bytes");
}

TEST(HashPasswordTest, CountsEveryByteIncludingNul) {
    // The sv suffix keeps all 7 bytes; a view made from the plain literal would stop at the NUL
    // and hold just "abc".
    constexpr std::string_view kWithNul = "abc\0xyz"sv;
    const Result<std::string> hash = HashPassword(kWithNul);
    ASSERT_TRUE(hash.ok()) << hash.error().message();
    EXPECT_TRUE(CheckPasswordHash(kWithNul, *hash));
    EXPECT_FALSE(CheckPasswordHash("abc", *hash));
    EXPECT_FALSE(CheckPasswordHash("abc\0xy"sv, *hash));
    EXPECT_FALSE(CheckPasswordHash("abc\0"sv, *hash));

    // A password ending in NUL must not collide with the one without it.
    const Result<std::string> plain = HashPassword("abc");
    ASSERT_TRUE(plain.ok());
    // bcrypt takes the password with a closing NUL and repeats it as its key, so "abc" repeats
    // every 4 bytes and "abc\0" every 5, which keeps the two apart.
    EXPECT_FALSE(CheckPasswordHash("abc\0"sv, *plain));
}

}  // namespace
}  // namespace talvora::crypto
