#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvora::async {

// Lets the thread run the handlers queued before the caller's next step: long work on an I/O
// thread (a long listing read or written) pauses this way now and then, so that the thread's
// other connections are not kept waiting for all of it.
inline boost::asio::awaitable<void> Yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
}

// Elements of a list handled between two pauses: about a millisecond's work for an appointment
// read from its row or written as JSON.
inline constexpr std::size_t kElementsBetweenPauses = 2048;

}  // namespace talvora::async
