/*
 * Checks bcrypt computed for several inputs side by side. Batches sharing one cost are compared by
 * position with nettle's one-at-a-time hash and with stored hashes made by other tools. The layer
 * above, DoPasswordWork, is then held to what CheckPasswordHash says of each work alone, whether
 * or not the works can run together. The remaining tests fix how often the progress callback runs,
 * that the self test notices a fault in each way, and which stored costs are turned down.
 */
#include "internal/platform/crypto/bcrypt_interleaved.hpp"

#include <gtest/gtest.h>
#include <nettle/blowfish.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/crypto/bcrypt.hpp"

namespace talvora::crypto {
namespace {

using namespace std::string_literals;

// nettle's "$2b$" hash text of one input: the reference each way must reproduce.
std::string NettleHash(int cost, const BcryptInput& input) {
    // Zeroed and one byte longer than the longest key copied in, so even a password cut at
    // kMaxPasswordBytes is followed by a NUL.
    std::array<std::uint8_t, kMaxPasswordBytes + 1> key{};  // nettle reads the NUL after the key
    // bcrypt uses no more than the first 72 bytes; cutting here also keeps the "ignored tail"
    // password from running past the key array.
    const std::size_t size = std::min(input.password.size(), kMaxPasswordBytes);
    std::copy_n(input.password.begin(), size, key.begin());
    const std::string scheme = "$2b$";
    std::array<std::uint8_t, BLOWFISH_BCRYPT_HASH_SIZE> text{};
    // nettle returns 0 on failure. The text returned then cannot equal a bcrypt hash, so the
    // caller's comparison fails and shows the reason.
    if (blowfish_bcrypt_hash(text.data(), size, key.data(), scheme.size(),
                             reinterpret_cast<const std::uint8_t*>(scheme.data()), cost,
                             input.salt.data()) == 0) {
        return "nettle refused";
    }
    // The text is 7 characters of scheme and cost, 22 of salt and 31 of digest, 60 in all; what
    // follows in the buffer is left out.
    return {text.begin(), text.begin() + 60};
}

TEST(BcryptInterleaved, EveryWayCountAndPositionGivesNettlesHash) {
    // Passwords bcrypt's key schedule treats apart: empty, NUL bytes (ordinary bytes here), 0xFF
    // bytes (the old sign-extension case), 71, 72 and more bytes; then random ones.
    std::mt19937 random(20261216);
    std::vector<std::string> passwords = {
        ""s,
        "U*U"s,
        "s3cret\0with-nul"s,
        "\xff\xff\xa3"s,
        std::string(71, 'q'),
        std::string(72, 'q'),
        std::string(72, 'q') + "ignored tail"s,
    };
    // The seven fixed passwords are joined by nine random ones of 0 to 79 bytes, so lengths on
    // both sides of the 72-byte limit can occur. The fixed seed repeats the same inputs on every
    // run, which lets a failure be reproduced.
    while (passwords.size() < 16) {
        std::string password(random() % 80, '\0');
        std::generate(password.begin(), password.end(),
                      [&] { return static_cast<char>(random() & 0xff); });
        passwords.push_back(std::move(password));
    }
    std::vector<BcryptInput> inputs;
    for (const std::string& password : passwords) {
        BcryptInput input{.password = password, .salt = {}};
        // Each input draws its own salt, so neighbours in a batch differ in salt as well as
        // password and a mix-up between ways shows in the hash.
        std::generate(input.salt.begin(), input.salt.end(),
                      [&] { return static_cast<std::uint8_t>(random() & 0xff); });
        inputs.push_back(input);
    }
    // Each way count over windows of the inputs, so inputs meet different positions and
    // neighbours; a way that read another way's state would give a wrong hash.
    for (std::size_t ways = 1; ways <= kBcryptWays; ++ways) {
        // The window must end within the 16 inputs: for two ways the starts are 0, 3, 6, 9 and 12,
        // as 15 + 2 would pass the end.
        for (std::size_t first = 0; first + ways <= inputs.size(); first += 3) {
            const std::span<const BcryptInput> batch(inputs.data() + first, ways);
            // A batch has one cost. Starts alternate between even and odd, so the cost alternates
            // too: start 0 gives 4, start 3 gives 5, start 6 gives 4 again.
            const int cost = 4 + static_cast<int>(first % 2);
            const std::vector<std::string> hashes = BcryptHashes(cost, batch);
            ASSERT_EQ(hashes.size(), ways);
            for (std::size_t k = 0; k < ways; ++k) {
                EXPECT_EQ(hashes[k], NettleHash(cost, batch[k]))
                    << ways << " ways, position " << k << ", input " << first + k;
            }
        }
    }
    // An empty batch, a cost outside 4 to 31 and more inputs than ways all give an empty vector,
    // so a caller has to compare the result's size with its batch before indexing.
    EXPECT_TRUE(BcryptHashes(4, {}).empty());
    EXPECT_TRUE(BcryptHashes(3, std::span(inputs.data(), 1)).empty()) << "cost below 4";
    EXPECT_TRUE(BcryptHashes(32, std::span(inputs.data(), 1)).empty()) << "cost above 31";
    EXPECT_TRUE(BcryptHashes(4, std::span(inputs.data(), kBcryptWays + 1)).empty());
}

TEST(BcryptInterleaved, StoredHashesComeBackFromTheirSalts) {
    // Hashes of python3-bcrypt and htpasswd, relabelled "$2b$" (the label plays no part), in one
    // batch per cost.
    struct Stored {
        std::string password;
        std::string hash;
    };
    const std::vector<std::vector<Stored>> batches = {
        {{"clinic-pass", "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i"},
         {"Appointment#42", "$2b$04$PNdP9SmQv6OyuC9f7ArmXOWU8tZVu8Iu5TxwqIsXx/yRl/5Qius/K"},
         {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrst",
          "$2b$04$XXXXXXXXXXXXXXXXXXXXXO6BvhZg3pP4lz2m.MQN99b5a2cQoy536"}},
        {{"U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
         {"", "$2b$05$abcdefghijklmnopqrstuu0oImNDIy4flhldV9YqunRgBAePKmw7m"}},
    };
    for (const std::vector<Stored>& batch : batches) {
        std::vector<BcryptInput> inputs;
        for (const Stored& stored : batch) {
            // "$2b$04$" fills indexes 0 to 6, so the salt is the 22 characters from index 7 and
            // the digest the 31 from index 29.
            const auto salt = BcryptSaltOf(std::string_view(stored.hash).substr(7, 22));
            ASSERT_TRUE(salt.has_value()) << stored.hash;
            inputs.push_back({.password = stored.password, .salt = *salt});
        }
        // The cost is the two digits at indexes 4 and 5. The first hash can speak for the batch
        // because its hashes all have the same cost.
        const int cost = std::stoi(batch.front().hash.substr(4, 2));
        const std::vector<std::string> hashes = BcryptHashes(cost, inputs);
        ASSERT_EQ(hashes.size(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Comparing the whole text also checks that scheme, cost and salt are written back
            // just as they were read.
            EXPECT_EQ(hashes[i], batch[i].hash);
        }
    }
    // The 22nd character carries two bits of the salt; its other four are unused.
    EXPECT_EQ(BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2O"), BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2P"));
    // In bcrypt's alphabet 'O' is 16, 'P' is 17 and 'e' is 32. 010000 and 010001 agree in the top
    // two bits, the ones that count; 100000 does not.
    EXPECT_NE(BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2O"), BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2e"));
    EXPECT_FALSE(BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2").has_value()) << "21 characters";
    EXPECT_FALSE(BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2O.").has_value()) << "23 characters";
    EXPECT_FALSE(BcryptSaltOf("R9h/cIPz0gi.URNNX3kh2=").has_value()) << "outside the alphabet";
}

TEST(BcryptInterleaved, HashesTogetherAsHashPasswordWould) {
    // The array's size is kBcryptWays, so these works make exactly one full batch.
    const std::array<std::string, kBcryptWays> passwords = {"first", "", "s3cret\0nul"s,
                                                            std::string(72, 'z')};
    std::vector<PasswordWork> works;
    for (const std::string& password : passwords) {
        // A work without a stored hash asks for a new one, and its outcome holds a
        // Result<std::string>; a work with a stored hash is a check, and its outcome holds a bool.
        works.push_back({.password = password, .storedHash = std::nullopt});
    }
    // New hashes all take kBcryptCost, and sharing one work factor is what lets works run
    // together.
    ASSERT_EQ(WorkFactor(works.front()), kBcryptCost);
    const std::vector<PasswordOutcome> outcomes = DoPasswordWork(works);
    ASSERT_EQ(outcomes.size(), works.size());
    std::vector<std::string> hashes;
    for (const PasswordOutcome& outcome : outcomes) {
        // get_if gives null when the outcome holds another alternative, so the wrong kind fails
        // the assertion below instead of throwing.
        const auto* hash = std::get_if<Result<std::string>>(&outcome);
        ASSERT_NE(hash, nullptr);
        ASSERT_TRUE(static_cast<bool>(*hash)) << hash->error().message();
        hashes.push_back(**hash);
    }
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        // These texts are labelled "$2a$", while BcryptHashes writes "$2b$" in the tests above;
        // the label does not enter the computation.
        EXPECT_EQ(hashes[i].substr(0, 7), "$2a$10$") << hashes[i];
        EXPECT_TRUE(CheckPasswordHash(passwords[i], hashes[i])) << i;
        // The next password, wrapping round at the end, must fail: an outcome put at the wrong
        // index would still be a well-formed hash, only of another password.
        EXPECT_FALSE(CheckPasswordHash(passwords[(i + 1) % passwords.size()], hashes[i])) << i;
        EXPECT_NE(hashes[i].substr(7, 22), hashes[(i + 1) % hashes.size()].substr(7, 22))
            << "two ways shared a salt";
    }
}

TEST(BcryptInterleaved, ChecksTogetherAsCheckPasswordHashWould) {
    // Cost-4 hashes of python3-bcrypt and htpasswd; "R9h/..." again with its salt's last
    // character changed only in the bits bcrypt ignores ('O' -> 'P'), which still matches.
    const std::string_view clinic = "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    const std::string_view clinicLoose =
        "$2b$04$R9h/cIPz0gi.URNNX3kh2PmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    const std::string_view appointment =
        "$2y$04$PNdP9SmQv6OyuC9f7ArmXOWU8tZVu8Iu5TxwqIsXx/yRl/5Qius/K";
    const std::string_view long72 = "$2b$04$XXXXXXXXXXXXXXXXXXXXXO6BvhZg3pP4lz2m.MQN99b5a2cQoy536";
    const std::string letters72 =
        "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrst";
    struct Batch {
        std::string_view name;
        std::vector<PasswordWork> works;
    };
    // At 80 bytes this is past the limit, which the two kinds of work treat differently: a check
    // ignores the tail and still matches long72, while a request for a new hash is refused.
    const std::string letters72Tail = letters72 + "and more";
    const std::vector<Batch> batches = {
        {"all match",
         {{"clinic-pass", clinic},
          {"Appointment#42", appointment},
          {letters72, long72},
          {letters72Tail, long72}}},
        {"some do not", {{"clinic-pasS", clinic}, {"Appointment#42", appointment}, {"", clinic}}},
        {"a salt's ignored bits", {{"clinic-pass", clinicLoose}, {"clinic-pass", clinic}}},
        // Not one work factor, or not readable: each runs alone, with the same outcomes.
        {"mixed factors",
         {{"clinic-pass", clinic},
          {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}}},
        {"unreadable hash", {{"clinic-pass", clinic}, {"clinic-pass", "not a hash"}}},
        {"a hash among checks",
         {{"clinic-pass", clinic}, {"x", std::nullopt}, {std::string_view(letters72Tail), {}}}},
    };
    for (const Batch& batch : batches) {
        const std::vector<PasswordOutcome> outcomes = DoPasswordWork(batch.works);
        ASSERT_EQ(outcomes.size(), batch.works.size()) << batch.name;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const PasswordWork& work = batch.works[i];
            // A new hash has a fresh salt, so there is no fixed text to compare with; only success
            // or refusal is checked, and that depends on the password's length.
            if (!work.storedHash) {
                const auto* hash = std::get_if<Result<std::string>>(&outcomes[i]);
                ASSERT_NE(hash, nullptr) << batch.name;
                EXPECT_EQ(static_cast<bool>(*hash), work.password.size() <= kMaxPasswordBytes)
                    << batch.name << " " << i;
                continue;
            }
            const auto* matched = std::get_if<bool>(&outcomes[i]);
            ASSERT_NE(matched, nullptr) << batch.name;
            // The one-at-a-time check is the reference, which is why the table above carries no
            // expected results.
            EXPECT_EQ(*matched, CheckPasswordHash(work.password, *work.storedHash))
                << batch.name << " " << i;
        }
    }
    // If the single check refused clinicLoose, the comparison above would hold with both sides
    // false, so the match itself is required here.
    EXPECT_TRUE(CheckPasswordHash("clinic-pass", clinicLoose)) << "the case shows nothing";
}

TEST(BcryptInterleaved, CallsBackAfterEachRoundOfInterleavedWorks) {
    const std::string_view clinic = "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    const std::string_view other = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    struct Case {
        std::string_view name;
        std::vector<PasswordWork> works;
        std::vector<bool> matches;
        int rounds;  // callbacks expected: 2^cost when the works are interleaved, none through
                     // nettle
    };
    // Two checks of cost 4 run side by side give 2^4 = 16 calls for the pair, not 16 for each. A
    // work on its own, or works whose costs differ, go through nettle and give no calls.
    const std::vector<Case> cases = {
        {"side by side", {{"clinic-pass", clinic}, {"wrong", clinic}}, {true, false}, 16},
        {"alone", {{"clinic-pass", clinic}}, {true}, 0},
        {"mixed factors", {{"clinic-pass", clinic}, {"U*U", other}}, {true, true}, 0},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const std::vector<PasswordOutcome> outcomes =
            DoPasswordWork(c.works, [&calls] { ++calls; });
        EXPECT_EQ(calls, c.rounds) << c.name;
        ASSERT_EQ(outcomes.size(), c.matches.size()) << c.name;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const auto* matched = std::get_if<bool>(&outcomes[i]);
            ASSERT_NE(matched, nullptr) << c.name;
            EXPECT_EQ(*matched, c.matches[i]) << c.name << " " << i;
        }
    }
}

}  // namespace
}  // namespace talvora::crypto

namespace talvora::crypto {
namespace {

TEST(BcryptInterleaved, PassesItsKnownAnswerTestUnlessAWayIsCorrupted) {
    EXPECT_TRUE(BcryptInterleavePassesSelfTest());
    // Naming a way must turn the pass into a failure. Trying each index shows that a fault in any
    // position is noticed, not only one in the first.
    for (std::size_t way = 0; way < kBcryptWays; ++way) {
        EXPECT_FALSE(BcryptInterleavePassesSelfTest(way)) << "way " << way;
    }
}

// A stored hash above the highest checked cost never matches, and costs no rounds: at cost 31
// a single check would take hours.
TEST(BcryptInterleaved, AStoredHashAboveTheHighestCostFailsWithoutRounds) {
    // 22 salt characters and then 31 of digest, ready to follow any version and cost prefix.
    const std::string digestAndSalt = "R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    // The last assertion of this test puts the bound at 16, so the costs tried are 17, the first
    // above it, and the greatest cost the format allows.
    for (const int cost : {kHighestCheckedCost + 1, kMaxBcryptCost}) {
        const std::string stored = "$2a$" + std::to_string(cost) + "$" + digestAndSalt;
        // The text must still be readable, so that the refusal below comes from its cost and not
        // from a failed parse.
        ASSERT_TRUE(ReadBcryptHash(stored).has_value()) << "still read: " << stored;
        // A full batch of equal works would otherwise be fit for interleaving, so this reaches the
        // cost bound on the batch path; CheckPasswordHash below covers the single path.
        const std::vector<PasswordWork> works(kBcryptWays, {"clinic-pass", stored});
        EXPECT_EQ(WorkFactor(works.front()), std::nullopt) << cost;
        for (const PasswordOutcome& outcome : DoPasswordWork(works)) {
            EXPECT_EQ(std::get<bool>(outcome), false) << cost;
        }
        EXPECT_FALSE(CheckPasswordHash("clinic-pass", stored)) << cost;
    }
    // The bound is inclusive: a stored cost of 16 still has a work factor.
    const std::string atTheBound = "$2a$16$" + digestAndSalt;
    EXPECT_EQ(WorkFactor({"clinic-pass", atTheBound}), std::optional<int>(kHighestCheckedCost));
}

}  // namespace
}  // namespace talvora::crypto
