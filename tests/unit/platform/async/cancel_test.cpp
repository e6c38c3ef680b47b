// The cancellation context: callbacks run once, and a subscription that is gone has no callback
// left to run nor one still running.

#include "internal/platform/async/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace talvora::async {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, CallbacksRunOnceAndNotAfterTheirSubscriptionIsGone) {
    CancelSource source;
    const CancelToken token = source.Token();
    int kept = 0;
    int dropped = 0;
    auto keep = token.OnCancel([&kept] { ++kept; });
    {
        auto drop = token.OnCancel([&dropped] { ++dropped; });
    }
    EXPECT_FALSE(token.Cancelled());
    source.Cancel();
    source.Cancel();
    EXPECT_TRUE(token.Cancelled());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    // Registered after the end: runs at once.
    int late = 0;
    auto after = token.OnCancel([&late] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelTest, BackgroundContextNeverEnds) {
    const CancelToken background = CancelToken::Background();
    EXPECT_FALSE(background.CanCancel());
    EXPECT_FALSE(background.Cancelled());
    int ran = 0;
    auto subscription = background.OnCancel([&ran] { ++ran; });
    EXPECT_EQ(ran, 0);
}

// The callback is running on another thread when its subscription is destroyed: destruction
// waits for it, so what the callback touches may end right after.
TEST(CancelTest, DestroyingASubscriptionWaitsForItsRunningCallback) {
    CancelSource source;
    std::atomic<bool> started = false;
    std::atomic<bool> finished = false;
    auto subscription = std::make_unique<CancelSubscription>(source.Token().OnCancel([&] {
        started = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    }));
    std::jthread canceller([&source] { source.Cancel(); });
    while (!started) {
        std::this_thread::yield();
    }
    subscription.reset();
    EXPECT_TRUE(finished) << "the subscription went while its callback still ran";
}

}  // namespace
}  // namespace talvora::async
