/*
 * Checks the byte messages that carry password work to a hashing child and its answers back. A
 * request is built with HashRequest or CheckRequest and parsed with ReadRequest. An answer is read
 * with ReadHashAnswer or ReadCheckAnswer, which also take the number of the job being waited for.
 * The tests cover both round trips and feed in malformed bytes, where the readers must return an
 * empty optional instead of a value.
 */
#include "internal/infrastructure/security/hashing_protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace talvora::security::hashing {
namespace {

using namespace std::string_literals;

constexpr std::string_view kNewHash =
    "$2a$10$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";

// A message of job `sequence`: its number, then each of `parts`.
std::string Numbered(Sequence sequence, std::initializer_list<std::string_view> parts) {
    // The number is copied as raw memory, so these messages use the byte order of the machine the
    // test runs on.
    std::string message(kSequenceBytes, '\0');
    std::memcpy(message.data(), &sequence, kSequenceBytes);
    for (const std::string_view part : parts) {
        message.append(part);
    }
    return message;
}

// The password has a zero byte in the middle, and the s suffix keeps all five bytes; code that
// stopped at the zero would read back only "pa".
TEST(HashingProtocol, RequestsReadBackAsSent) {
    const std::string password = "pa\0ss"s;
    const SecretBytes hash = HashRequest(7, password);
    const auto readHash = ReadRequest(hash.View());
    ASSERT_TRUE(readHash.has_value());
    EXPECT_EQ(readHash->sequence, 7U);
    EXPECT_EQ(readHash->work.password, password);
    // The absent stored hash is what tells a hash request from a check request once parsed.
    EXPECT_FALSE(readHash->work.storedHash.has_value());

    const SecretBytes check = CheckRequest(8, std::string(80, 'p'), kNewHash);
    const auto readCheck = ReadRequest(check.View());
    ASSERT_TRUE(readCheck.has_value());
    EXPECT_EQ(readCheck->sequence, 8U);
    EXPECT_EQ(readCheck->work.password, std::string(72, 'p')) << "bcrypt's 72 bytes are sent";
    EXPECT_EQ(readCheck->work.storedHash, kNewHash);

    // Refused in turn: no bytes at all, three bytes, an X in place of the H, then H followed by
    // the byte 5 or 1 with two bytes after it.
    for (const std::string& malformed :
         {""s, "\1\0\0"s, Numbered(1, {"X\0"s}), Numbered(1, {"H\5ab"}), Numbered(1, {"H\1ab"})}) {
        EXPECT_FALSE(ReadRequest(malformed).has_value()) << malformed;
    }
}

// What a child that cannot be trusted might send back: only an answer of the job's number, of
// its kind's exact size and form, is a result.
TEST(HashingProtocol, OnlyAnAnswerOfTheJobsNumberAndFormCounts) {
    constexpr Sequence kJob = 41;
    struct Case {
        std::string answer;
        std::optional<std::string> hash;
        std::optional<bool> check;
    };
    // A bare Y or N counts only for a check, and Y with a full hash only for a hash, so no row
    // fills both columns. The altered hashes mostly keep the right length of 60: dropping the
    // 7-byte prefix leaves 53, and another 7-byte prefix restores 60, so length alone cannot
    // reject them.
    const Case cases[] = {
        {Numbered(kJob, {"Y", kNewHash}), std::string(kNewHash), std::nullopt},
        {Numbered(kJob, {"Y"}), std::nullopt, true},
        {Numbered(kJob, {"N"}), std::nullopt, false},
        {Numbered(kJob + 1, {"Y"}), std::nullopt, std::nullopt},  // another job's answer
        {Numbered(kJob - 1, {"Y", kNewHash}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Y", std::string(300, 'x')}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Y$2a$10$this-is-no-hash"}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Y", kNewHash, "!"}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Y$2b$10$", kNewHash.substr(7)}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Y$2a$04$", kNewHash.substr(7)}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Y", kNewHash.substr(0, 59), "*"}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"N", kNewHash}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"Nmalformed"}), std::nullopt, std::nullopt},
        {Numbered(kJob, {"y"}), std::nullopt, std::nullopt},
        {Numbered(kJob, {""}), std::nullopt, std::nullopt},
        {"Y", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadHashAnswer(c.answer, kJob), c.hash) << c.answer.substr(kSequenceBytes);
        EXPECT_EQ(ReadCheckAnswer(c.answer, kJob), c.check) << c.answer.substr(kSequenceBytes);
    }
}

TEST(HashingProtocol, TheChildsAnswersReadBack) {
    const crypto::PasswordOutcome hashed = Result<std::string>(std::string(kNewHash));
    EXPECT_EQ(ReadHashAnswer(Answer(3, hashed), 3), std::string(kNewHash));
    const crypto::PasswordOutcome failed = Result<std::string>(MakeError("bcrypt: no salt"));
    // A failed hash reads back as no result; the error text does not reach the reader.
    EXPECT_EQ(ReadHashAnswer(Answer(3, failed), 3), std::nullopt);
    EXPECT_EQ(ReadCheckAnswer(Answer(4, crypto::PasswordOutcome(true)), 4), true);
    // An empty optional is not equal to false, so this proves a real "no" was read, unlike the
    // refusal below, which gives no verdict.
    EXPECT_EQ(ReadCheckAnswer(Answer(4, crypto::PasswordOutcome(false)), 4), false);
    EXPECT_EQ(ReadCheckAnswer(Refusal(4), 4), std::nullopt);
}

}  // namespace
}  // namespace talvora::security::hashing
