#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "internal/platform/http/transport/listener.hpp"

namespace talvora::ops {

// Turns SIGTERM and SIGINT into a graceful stop of `listener`: `onBegin` runs, the listener
// stops accepting and closes idle connections, and once every connection has closed or `grace`
// has passed, the listener finishes (its Serve, and the server's Start, return with no error).
// Between the last connection and the finish, `settled` (when given) is asked until it says yes,
// for a short while at most and within the grace: work the requests left behind, such as a database
// connection that waits a moment for more reads before going back to its pool, ends before the
// threads stop. Without an object of this kind the signals keep their default action.
class GracefulStop {
  public:
    GracefulStop(boost::asio::io_context& io, http::Listener& listener,
                 std::chrono::milliseconds grace, std::function<void()> onBegin,
                 std::function<bool()> settled = {});

    // After the stop: the requests still being answered when the grace ran out.
    [[nodiscard]] std::size_t Unfinished() const { return unfinished_.load(); }
    [[nodiscard]] std::chrono::milliseconds Grace() const { return grace_; }

  private:
    void Begin();

    boost::asio::io_context& io_;
    http::Listener& listener_;
    std::chrono::milliseconds grace_;
    std::function<void()> onBegin_;
    std::function<bool()> settled_;
    boost::asio::signal_set signals_;
    std::atomic<std::size_t> unfinished_{0};
};

}  // namespace talvora::ops
