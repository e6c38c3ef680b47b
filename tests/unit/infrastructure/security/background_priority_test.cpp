/*
 * Checks that RunThisThreadInBackground lowers the thread that calls it, does so only once, and
 * leaves the thread that started it alone.
 */
#include "internal/infrastructure/security/background_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace talvora::security {
namespace {

// The default policy of -1 is what sched_getscheduler returns on error, so an unfilled value
// cannot pass IsBelow.
struct Priority {
    int policy = -1;
    int nice = 0;
};

Priority CurrentThreadPriority() {
    errno = 0;
    // On Linux the nice value belongs to a thread, so the thread ID is passed to read this
    // thread's own.
    return {.policy = ::sched_getscheduler(0),
            .nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))};
}

// Ten nice steps below the caller, or the lowest where that is further than 19.
bool IsBelow(const Priority& p, const Priority& caller) {
    // A caller at nice 0 gives 10; one at 12 gives 19, not 22.
    return p.policy == SCHED_OTHER && p.nice == std::min(caller.nice + 10, 19);
}

TEST(BackgroundPriority, LowersOnlyTheCallingThread) {
    Priority worker;
    Priority workerAgain;
    const Priority caller = CurrentThreadPriority();
    std::thread thread([&] {
        RunThisThreadInBackground();
        worker = CurrentThreadPriority();
        RunThisThreadInBackground();
        workerAgain = CurrentThreadPriority();
    });
    // The join makes the worker's two readings safe to read here.
    thread.join();
    EXPECT_TRUE(IsBelow(worker, caller)) << "policy " << worker.policy << ", nice " << worker.nice;
    EXPECT_EQ(workerAgain.policy, worker.policy);
    EXPECT_EQ(workerAgain.nice, worker.nice) << "a second call lowered the thread again";
    const Priority callerAfter = CurrentThreadPriority();
    EXPECT_EQ(callerAfter.nice, caller.nice) << "the test's own thread was lowered too";
}

}  // namespace
}  // namespace talvora::security
