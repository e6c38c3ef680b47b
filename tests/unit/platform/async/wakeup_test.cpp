// A wake-up asked for from another thread after the waiter made itself known, but before its
// wait began, still ends the wait: it runs on the waiter's loop, behind the wait's start.

#include "internal/platform/async/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace talvora::async {
namespace {

TEST(WakeupTest, AWakeUpFromElsewhereBeforeTheWaitBeganStillEndsIt) {
    boost::asio::io_context io;
    bool woken = false;
    boost::asio::co_spawn(
        io,
        [&io, &woken]() -> boost::asio::awaitable<void> {
            auto wakeup = std::make_shared<Wakeup>(io.get_executor());
            // The waker is done before this coroutine starts to wait.
            std::thread([wakeup] { Wakeup::WakeSoon(wakeup); }).join();
            co_await wakeup->Wait();
            woken = true;
        },
        boost::asio::detached);
    // Bounded, so that a lost wake-up fails the test instead of hanging it.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace talvora::async
