#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace talvora::async {

// One waiter's wake-up: a timer that never expires, so only a wake-up ends the wait, by
// cancelling it. A wake-up runs on the waiter's own executor (serialised with the waiter's
// steps, so it cannot overtake the start of the wait): Wake from there, WakeSoon from anywhere.
// What the waiter was woken for (a hand-over, its cancellation) is the owner's to record.
class Wakeup {
  public:
    explicit Wakeup(const boost::asio::any_io_executor& executor)
        : executor_(executor), timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    // Ends once woken.
    auto Wait() { return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }

    // Wakes the waiter; only on its executor.
    void Wake() { timer_.cancel(); }

    // Wakes the waiter from any thread, posting the wake-up to its executor; `wakeup` (which
    // may share its owner's life) is held until then.
    static void WakeSoon(std::shared_ptr<Wakeup> wakeup) {
        const boost::asio::any_io_executor executor = wakeup->executor_;
        boost::asio::post(executor, [wakeup = std::move(wakeup)] { wakeup->Wake(); });
    }

  private:
    const boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;
};

}  // namespace talvora::async
