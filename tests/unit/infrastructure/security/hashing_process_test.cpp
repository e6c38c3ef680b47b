/*
 * Runs the program at TALVORA_BINARY as a hashing child and checks its answers, its isolation and
 * its replacement after a failure. An empty optional from Hash or Check means no answer, and the
 * caller then hashes in its own process. Signals sent to the child bring about the failures, after
 * which the tests follow ChildID and ChildrenStarted to see the old child go and a new one serve.
 * ServesAgainWithin is the waiting step: it polls with a known password until a child answers
 * correctly.
 */
#include "internal/infrastructure/security/hashing_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/crypto/bcrypt_interleaved.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// A hash of cost 4 that another implementation wrote, and its password.
constexpr std::string_view kClinicHash =
    "$2b$04$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
constexpr std::string_view kClinicPassword = "clinic-pass";

std::shared_ptr<HashingProcess> StartChild(unsigned workers) {
    return HashingProcess::Start({.program = TALVORA_BINARY, .workers = workers});
}

// Sends no signal, only asks whether the ID is in use. A zombie still counts, so false shows that
// the child was reaped too.
bool Exists(int pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Asks until a child answers a check soundly (a new child starts after the back-off).
bool ServesAgainWithin(HashingProcess& process, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        // Only a true answer ends the wait: an empty one means that no child served the job, and
        // false would be a wrong answer for this password.
        if (process.Check(kClinicPassword, kClinicHash) == std::optional<bool>(true)) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(HashingProcess, HashesAndChecksInTheChildAsThisProcessWould) {
    auto process = StartChild(2);
    ASSERT_NE(process, nullptr);
    // Built with the s suffix so that the NUL and the eight bytes after it stay part of the
    // password.
    const std::string password = "s3cret\0with-nul"s;
    const auto hashed = process->Hash(password);
    ASSERT_TRUE(hashed.has_value()) << "the child did not answer";
    ASSERT_TRUE(static_cast<bool>(*hashed)) << hashed->error().message();
    EXPECT_TRUE(utils::CheckPasswordHash(password, **hashed)) << **hashed;
    EXPECT_FALSE(utils::CheckPasswordHash("s3cret", **hashed)) << "the NUL byte was lost";
    // The prefix pins the format and the cost, 10, of new hashes made by the child.
    EXPECT_TRUE((*hashed)->starts_with("$2a$10$")) << **hashed;

    const std::string long72(72, 'a');
    const std::string stored = *utils::HashPassword(long72);
    struct Case {
        std::string password;
        std::string hash;
        bool matches;
    };
    // The 72 letters with a tail match because bcrypt reads no further than byte 72; 71 letters
    // differ within that range and do not. Malformed hashes count as mismatches.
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
        // A check left unanswered falls back to the in-process result, so only a wrong answer from
        // the child fails here.
        EXPECT_EQ(answer.value_or(here), c.matches) << c.password << " / " << c.hash;
    }
    const auto tooLong = process->Hash(std::string(73, 'x'));
    EXPECT_FALSE(tooLong.has_value()) << "a password bcrypt would cut is refused in process";
    EXPECT_EQ(process->ChildrenStarted(), 1U) << "sound answers never replace the child";
}

TEST(HashingProcess, JobsAtOnceGetTheirOwnAnswers) {
    // One hashing thread, so the jobs meet in its interleave; each must come back on its own
    // channel.
    auto process = StartChild(1);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->JobsAtOnce(), crypto::kBcryptWays);
    const std::string clinic(kClinicHash);
    const std::string appointment = "$2y$04$PNdP9SmQv6OyuC9f7ArmXOWU8tZVu8Iu5TxwqIsXx/yRl/5Qius/K";
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"clinic-pass", clinic},         {"Appointment#42", appointment}, {"clinic-pasS", clinic},
        {"Appointment#42", clinic},      {"clinic-pass", "not a hash"},   {"", appointment},
        {"Appointment#42", appointment}, {"clinic-pass", clinic},
    };
    std::vector<std::thread> callers;
    // One slot for each thread, never resized while they run, so the threads share the vectors
    // without a lock.
    std::vector<int> wrong(checks.size(), 0);
    std::vector<int> unanswered(checks.size(), 0);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        callers.emplace_back([&, i] {
            const auto& [password, hash] = checks[i];
            // Worked out in this process, so the child is measured against an independent answer.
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
            // Goes on only if the child answered and the hashing succeeded; a job that was turned
            // away is not counted as wrong.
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
        answered += 6 - unanswered[i];
    }
    // There are 8 x 6 = 48 checks, so half of them may be turned away before the test says too
    // little.
    EXPECT_GE(answered, 24) << "the child answered too few jobs to show anything";
    EXPECT_EQ(process->ChildrenStarted(), 1U);
}

TEST(HashingProcess, ChildRunsApartWithoutSettingsOrDumps) {
    ::setenv("JWT_SECRET", "a-secret-the-child-must-not-hold", 1);
    // The variable is set only while the child is started: a child that inherited the environment
    // would hold it, and the test process does not keep it afterwards.
    auto process = StartChild(1);
    ::unsetenv("JWT_SECRET");
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->Check("x", "y").has_value());  // the child is past its start-up
    const int child = process->ChildID();
    // A process leads its session when the session ID equals its process ID.
    EXPECT_EQ(::getsid(child), child) << "a session of its own";
    std::ifstream group("/proc/" + std::to_string(child) + "/autogroup");
    std::string line;
    // Without autogroup support in the kernel there is no such file, and the nice level is not
    // checked.
    if (std::getline(group, line)) {
        EXPECT_NE(line.find("nice 10"), std::string::npos) << line;
    }
    // A process that is not dumpable has its /proc files owned by root, whoever runs it.
    const std::string environ = "/proc/" + std::to_string(child) + "/environ";
    struct stat owner {};
    ASSERT_EQ(::stat(environ.c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 0U) << "the child is still dumpable";
    std::ifstream environment(environ);
    if (environment) {  // readable by root only
        // Reads the whole file, as entries in environ are separated by NUL bytes and a read by
        // lines would not suit them.
        const std::string text{std::istreambuf_iterator<char>(environment), {}};
        EXPECT_EQ(text, "") << "the child holds an environment";
    }
    std::ifstream limits("/proc/" + std::to_string(child) + "/limits");
    const std::string limitText{std::istreambuf_iterator<char>(limits), {}};
    // The two zeros are the soft and the hard limit. With the hard limit at 0 as well, an
    // unprivileged process cannot raise the soft one again. The match depends on the column
    // spacing of the kernel's table.
    EXPECT_NE(limitText.find("Max core file size        0                    0"), std::string::npos)
        << limitText;
}

// A child that is killed, stopped, hung or answers out of turn costs only the jobs it held: it is
// ended and reaped, the callers hash in process meanwhile, and a new child serves after the
// back-off.
TEST(HashingProcess, AFailingChildIsReplaced) {
    // One way to make the child fail: the signal that brings it about, and how soon a waiting
    // Check must come back empty.
    struct Case {
        const char* what;
        int signal;
        std::chrono::milliseconds noticedWithin;
    };
    // A hung child is noticed once it has held the job for 3 s without using CPU.
    const Case cases[] = {{"killed", SIGKILL, 2s},
                          {"stopped", SIGSTOP, 2s},
                          {"answering out of turn", SIGUSR1, 2s},
                          {"hung", SIGRTMIN, 6s}};
    auto process = StartChild(1);
    ASSERT_NE(process, nullptr);
    std::size_t started = 1;
    for (const Case& c : cases) {
        // Makes sure that a child is up and answering before it is signalled, so that the failure
        // is the one under test and not a slow start.
        ASSERT_TRUE(ServesAgainWithin(*process, 5s)) << c.what;
        const int child = process->ChildID();
        // An ID of 0 stands for no child. It must not reach kill, where 0 would signal the whole
        // process group of the test.
        ASSERT_NE(child, 0) << c.what;
        ASSERT_EQ(::kill(child, c.signal), 0) << c.what;
        const auto asked = std::chrono::steady_clock::now();
        // This job meets the failing child, and its empty result is the moment at which the
        // failure was noticed.
        EXPECT_FALSE(process->Check(kClinicPassword, kClinicHash).has_value()) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, c.noticedWithin)
            << c.what << ": noticed late";
        // By the time Check has returned, the failed child must already be gone, with no later
        // call needed to clear it away.
        EXPECT_EQ(process->ChildID(), 0) << c.what;
        EXPECT_FALSE(Exists(child)) << c.what << ": the failed child was not ended and reaped";
        // Has to come before the wait below: it relies on the back-off still running, with no new
        // child started yet.
        EXPECT_FALSE(process->Hash("password").has_value()) << c.what << ": no child in back-off";
        EXPECT_TRUE(ServesAgainWithin(*process, 5s)) << c.what << ": no new child served";
        // The count starts at 1 and grows by one for each case, so it is 2 after the first and 5
        // after the fourth. A higher number would mean that a replacement was itself replaced.
        EXPECT_EQ(process->ChildrenStarted(), ++started) << c.what;
        EXPECT_NE(process->ChildID(), child) << c.what;
    }
    // The ID is saved because the object that knows it is destroyed on the next line.
    const int last = process->ChildID();
    process.reset();
    EXPECT_FALSE(Exists(last)) << "the last child did not end or was not reaped";
}

TEST(HashingProcess, AnInterleaveFaultFoundByTheSelfTestLeavesAnswersRight) {
    auto process = StartChild(1);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(ServesAgainWithin(*process, 5s));
    // Sent before the callers start, so their jobs arrive with the fault already requested.
    ASSERT_EQ(::kill(process->ChildID(), SIGUSR2), 0);  // the next self-test sees a bad way
    std::vector<std::thread> callers;
    std::vector<int> wrong(8, 0);
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        callers.emplace_back([&, i] {
            // Even threads send the right password and odd ones a wrong one, so a mix-up of
            // answers between jobs would show in either direction.
            const std::string password = i % 2 == 0 ? std::string(kClinicPassword) : "other";
            for (int round = 0; round < 3; ++round) {
                // The expected answer is i % 2 == 0, and value_or fills in the same value for a
                // job without an answer, so only wrong answers are counted.
                if (process->Check(password, kClinicHash).value_or(i % 2 == 0) != (i % 2 == 0)) {
                    ++wrong[i];
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (const int count : wrong) {
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(process->ChildrenStarted(), 1U) << "a failed self-test is no failure of the child";
}

TEST(HashingProcess, AStoredHashAboveTheHighestCostFailsAtOnce) {
    auto process = StartChild(1);
    ASSERT_NE(process, nullptr);
    // Cost 31's salt and digest as text, never hashed: 2^31 rounds would take hours.
    const std::string costly = "$2a$31$R9h/cIPz0gi.URNNX3kh2OmbW5XeCCqKWRm3JAcSjqL57Dz7ng63i";
    const auto asked = std::chrono::steady_clock::now();
    // The child must say false, not leave the check unanswered: an empty result would send the
    // caller to check the same hash in its own process.
    EXPECT_EQ(process->Check(kClinicPassword, costly), std::optional<bool>(false));
    EXPECT_FALSE(utils::CheckPasswordHash(kClinicPassword, costly));
    // The two seconds cover both checks, the child's and the one in this process.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

}  // namespace
}  // namespace talvora::security
