/*
 * Checks that lowering a thread's scheduling priority touches the calling thread alone and that
 * repeating it changes nothing. A worker thread lowers itself twice and records its priority after
 * each call; the test thread reads the results only after the join, then its own.
 */
#include "internal/infrastructure/security/background_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace talvora::security {
namespace {

struct Priority {
    int policy = -1;
    int nice = 0;
};

Priority CurrentThreadPriority() {
    errno = 0;
    return {.policy = ::sched_getscheduler(0),
            .nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))};
}

// Either sign is enough: the idle policy, or 19, the weakest nice value on Linux.
bool IsBackground(const Priority& p) {
    return p.policy == SCHED_IDLE || p.nice == 19;
}

TEST(BackgroundPriority, LowersOnlyTheCallingThread) {
    Priority worker;
    Priority workerAgain;
    std::thread thread([&] {
        RunThisThreadInBackground();
        worker = CurrentThreadPriority();
        RunThisThreadInBackground();
        workerAgain = CurrentThreadPriority();
    });
    thread.join();
    EXPECT_TRUE(IsBackground(worker)) << "policy " << worker.policy << ", nice " << worker.nice;
    EXPECT_EQ(workerAgain.policy, worker.policy);
    EXPECT_EQ(workerAgain.nice, worker.nice);
    const Priority caller = CurrentThreadPriority();
    EXPECT_FALSE(IsBackground(caller)) << "the test's own thread was lowered too";
}

}  // namespace
}  // namespace talvora::security
