#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/platform/async/yield.hpp"

namespace talvora::async {

// How long long work rests after a piece that took `piece`, so that it runs for at most `share`
// (0 < share <= 1) of the time it takes overall, but never longer than `longest` at once.
constexpr std::chrono::nanoseconds RestAfter(std::chrono::nanoseconds piece, double share,
                                             std::chrono::nanoseconds longest) {
    if (piece.count() <= 0 || share >= 1) {
        return std::chrono::nanoseconds::zero();
    }
    const double rest = static_cast<double>(piece.count()) * (1 - share) / share;
    return std::min(longest, std::chrono::nanoseconds(static_cast<std::int64_t>(rest + 0.5)));
}

// The share of its time long work on an I/O thread runs for, and its longest rest: chosen by
// measuring quick listings beside long ones (bench/slow_listing.py; docs/performance.md).
// A rest is bounded so that a transaction held open across it is never idle for long.
inline constexpr double kLongWorkShare = 1.0 / 3;
inline constexpr std::chrono::milliseconds kLongestRest{20};

// Keeps long work (a long listing read from the database and written as JSON) to a share of
// the time it runs: after each piece it rests in proportion to how long the piece took since
// the last rest ended, the database's work for it included (a read waits for it). A yield
// alone lets the thread's other connections in between pieces, but they still compete with
// the work for the CPU: on a machine busy with quick requests, a listing that yields but never
// rests takes a core's worth of CPU (its thread's and the database's) for as long as it runs.
// One pacer serves one task; it is not shared.
class Pacer {
  public:
    Pacer(double share, std::chrono::milliseconds longestRest)
        : share_(share), longest_(longestRest) {}

    // Rests after a piece (or only yields, after a piece too short to rest after).
    boost::asio::awaitable<void> Rest() {
        using Clock = std::chrono::steady_clock;
        const auto rest = RestAfter(Clock::now() - resumed_, share_, longest_);
        if (rest > std::chrono::microseconds(50)) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, rest);
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        } else {
            co_await Yield();
        }
        resumed_ = Clock::now();
    }

  private:
    double share_;
    std::chrono::nanoseconds longest_;
    std::chrono::steady_clock::time_point resumed_ = std::chrono::steady_clock::now();
};

}  // namespace talvora::async
