/*
 * Starts a child process that does bcrypt work and compares its answers with what
 * utils::CheckPasswordHash says in this process. An empty optional from Hash or Check means that
 * the child gave no answer and the caller has to hash for itself; a wrong answer is the failure
 * looked for. The later tests kill or stop the child by its process ID. They then check that calls
 * come back empty in bounded time and that destroying the HashingProcess leaves no process behind.
 */
#include "internal/infrastructure/security/hashing_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/utils/bcrypt_lanes.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

using namespace std::string_literals;

// Signal 0 delivers nothing and only tests whether the ID is in use. A zombie still counts as
// existing, so false means the child has been reaped as well as ended; an error other than ESRCH,
// such as EPERM, still means that a process is there.
bool Exists(int pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(HashingProcess, HashesAndChecksInTheChildAsThisProcessWould) {
    auto process = HashingProcess::Start(2);
    ASSERT_NE(process, nullptr);
    // The s suffix keeps all 15 bytes; a plain literal turned into a string would stop at the NUL
    // after "s3cret".
    const std::string password = "s3cret\0with-nul"s;
    const auto hashed = process->Hash(password);
    // Two layers are unwrapped: the optional says whether the child answered, the result inside it
    // whether the hashing worked.
    ASSERT_TRUE(hashed.has_value()) << "the child did not answer";
    ASSERT_TRUE(static_cast<bool>(*hashed)) << hashed->error().message();
    EXPECT_TRUE(utils::CheckPasswordHash(password, **hashed)) << **hashed;
    EXPECT_FALSE(utils::CheckPasswordHash("s3cret", **hashed)) << "the NUL byte was lost";

    const std::string long72(72, 'a');
    const std::string stored = *utils::HashPassword(long72);
    struct Case {
        std::string password;
        std::string hash;
        bool matches;
    };
    // bcrypt reads at most 72 bytes, so 72 letters plus a tail match the hash of the 72 alone,
    // while 71 letters do not. The malformed hashes must give a plain mismatch.
    const Case cases[] = {
        {password, **hashed, true},
        {"s3cret", **hashed, false},
        {"", **hashed, false},
        {long72 + "tail past the bytes bcrypt reads", stored, true},
        {std::string(71, 'a'), stored, false},
        {password, "not a hash", false},
        {password, std::string(500, '$'), false},
    };
    for (const Case& c : cases) {
        const auto answer = process->Check(c.password, c.hash);
        const bool here = utils::CheckPasswordHash(c.password, c.hash);
        EXPECT_EQ(here, c.matches) << c.password;
        // With no answer, value_or puts the in-process result in its place, as a caller would, so
        // this line fails only on a wrong answer.
        EXPECT_EQ(answer.value_or(here), c.matches) << c.password << " / " << c.hash;
    }
    // 73 bytes is one past what bcrypt reads, and the refusal shows as an empty optional, not as
    // an error result.
    const auto tooLong = process->Hash(std::string(73, 'x'));
    EXPECT_FALSE(tooLong.has_value()) << "a password bcrypt would cut is refused in process";
}

TEST(HashingProcess, JobsAtOnceGetTheirOwnAnswers) {
    // One hashing thread, so the jobs meet in its lanes; each must come back on its own channel.
    auto process = HashingProcess::Start(1);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->JobsAtOnce(), utils::kBcryptLanes);
    const std::string clinic = "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    const std::string appointment = "$2y$04$PNdP9SmQv6OyuC9f7ArmXOWU8tZVu8Iu5TxwqIsXx/yRl/5Qius/K";
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"clinic-pass", clinic},         {"Appointment#42", appointment}, {"clinic-pasS", clinic},
        {"Appointment#42", clinic},      {"clinic-pass", "not a hash"},   {"", appointment},
        {"Appointment#42", appointment}, {"clinic-pass", clinic},
    };
    std::vector<std::thread> callers;
    // Each thread writes only the element at its own index and the vectors keep their size, so no
    // lock is needed; the totals are read after the joins.
    std::vector<int> wrong(checks.size(), 0);
    std::vector<int> unanswered(checks.size(), 0);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        // The index is copied because the loop goes on changing it; what is captured by reference
        // outlives the threads, which are joined below.
        callers.emplace_back([&, i] {
            const auto& [password, hash] = checks[i];
            const bool expected = utils::CheckPasswordHash(password, hash);
            for (int round = 0; round < 6; ++round) {
                const auto answer = process->Check(password, hash);
                if (!answer) {
                    ++unanswered[i];  // all channels taken: the caller would hash in process
                } else if (*answer != expected) {
                    ++wrong[i];
                }
            }
            // A new hash comes back to the caller that asked for it: it verifies its password.
            const std::string own = "own password " + std::to_string(i);
            if (const auto hashed = process->Hash(own); hashed && *hashed) {
                if (!utils::CheckPasswordHash(own, **hashed)) {
                    ++wrong[i];
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    int answered = 0;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(wrong[i], 0) << checks[i].first << " / " << checks[i].second;
        // Eight callers ask six times each, 48 checks in all, and at least half must be answered.
        // A caller turned away twice adds 6 - 2 = 4.
        answered += 6 - unanswered[i];
    }
    EXPECT_GE(answered, 24) << "the child answered too few jobs to show anything";
}

TEST(HashingProcess, ChildRunsInASessionOfItsOwnTenStepsDown) {
    auto process = HashingProcess::Start(1);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->Check("x", "y").has_value());  // the child is past its start-up
    // A process whose session ID equals its own process ID leads that session, so it no longer
    // shares the session of the test.
    EXPECT_EQ(::getsid(process->ChildID()), process->ChildID());
    std::ifstream group("/proc/" + std::to_string(process->ChildID()) + "/autogroup");
    std::string line;
    // Where the kernel offers no autogroup file the read fails and the nice level goes unchecked.
    if (std::getline(group, line)) {
        EXPECT_NE(line.find("nice 10"), std::string::npos) << line;
    }
}

TEST(HashingProcess, AGoneChildLeavesTheCallerToHashAndEndingReapsIt) {
    auto process = HashingProcess::Start(2);
    ASSERT_NE(process, nullptr);
    const int child = process->ChildID();
    ASSERT_TRUE(process->Check("x", "y").has_value());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Repeated calls show that the loss of the child is lasting and that later jobs come back
    // empty too.
    for (int call = 0; call < 4; ++call) {
        EXPECT_FALSE(process->Hash("password").has_value()) << "call " << call;
        EXPECT_FALSE(process->Check("password", "hash").has_value()) << "call " << call;
    }
    process.reset();
    EXPECT_FALSE(Exists(child)) << "the killed child was left a zombie";

    // This child is still alive when its owner is destroyed, so the reset has to end it as well as
    // reap it.
    auto another = HashingProcess::Start(1);
    ASSERT_NE(another, nullptr);
    const int second = another->ChildID();
    ASSERT_TRUE(another->Check("x", "y").has_value());
    another.reset();
    EXPECT_FALSE(Exists(second)) << "a closed child did not end or was not reaped";
}

TEST(HashingProcess, AStoppedChildIsGivenUpAfterTheAnswerTime) {
    auto process = HashingProcess::Start(1, std::chrono::milliseconds(200));
    ASSERT_NE(process, nullptr);
    const int child = process->ChildID();
    ASSERT_TRUE(process->Check("x", "y").has_value());
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    int status = 0;
    // SIGSTOP takes effect asynchronously. WUNTRACED makes waitpid return once the child has
    // stopped, and that report does not reap it, so it can still be waited for later.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);  // stopped, not merely signalled
    ASSERT_TRUE(WIFSTOPPED(status));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(process->Check("password", "hash").has_value());
    const auto waited = std::chrono::steady_clock::now() - asked;
    // The answer time is 200 ms: the lower bound leaves some slack for timing, and the upper one
    // allows for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the answer time was not kept";
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(process->Hash("password").has_value()) << "a stopped child answered";
    // Less than 150 ms rules out a second full wait of 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(150))
        << "a later job waited for the given-up child";
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    process.reset();
    EXPECT_FALSE(Exists(child));
}

}  // namespace
}  // namespace talvora::security
