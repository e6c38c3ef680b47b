/*
 * Suspends a coroutine until a database socket is ready, the call is cancelled or an optional
 * deadline passes. Cancellation and timer each record their reason in shared state and then cancel
 * the socket wait, so the coroutine resumes at one place. There the flags are read before the
 * socket's error code, with cancellation ahead of timeout.
 */
#include "internal/platform/pg/socket_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "internal/platform/pg/errors.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

namespace {

// Shared between a socket wait and what may interrupt it (the call's cancellation, a connect
// deadline); all of them run on the waiting call's strand, and `socket` is set only while the
// wait is pending.
struct WaitState {
    asio::posix::stream_descriptor* socket = nullptr;
    bool canceled = false;
    bool timedOut = false;
};

}  // namespace

asio::awaitable<Error> WaitSocket(asio::posix::stream_descriptor& socket, SocketWait what,
                                  const async::CancelToken& cancel,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (cancel.Cancelled()) {
        co_return Canceled{};
    }
    const auto strand = co_await asio::this_coro::executor;
    // Shared ownership, because a posted cancellation or the timer's handler can still run after
    // this coroutine has finished.
    auto state = std::make_shared<WaitState>();
    state->socket = &socket;
    const auto subscription = cancel.OnCancel([state, strand] {
        asio::post(strand, [state] {
            state->canceled = true;
            if (state->socket != nullptr) {
                state->socket->cancel();
            }
        });
    });
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(strand, *deadline);
        timer->async_wait([state](const boost::system::error_code& ec) {
            if (ec) {
                return;  // the wait ended first
            }
            state->timedOut = true;
            if (state->socket != nullptr) {
                state->socket->cancel();
            }
        });
    }
    const auto type = what == SocketWait::Read ? asio::posix::stream_descriptor::wait_read
                                               : asio::posix::stream_descriptor::wait_write;
    // as_tuple returns the error code instead of throwing, so an aborted wait still reaches the
    // checks below.
    auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
    // From here a late handler can only set its flag; it can no longer cancel a later operation on
    // the socket.
    state->socket = nullptr;
    // The token is asked again because it may be cancelled while the posted handler has not yet
    // run.
    if (state->canceled || cancel.Cancelled()) {
        co_return Canceled{};
    }
    if (state->timedOut) {
        co_return TimedOut{};
    }
    if (ec) {
        co_return MakeError("database socket: " + ec.message());
    }
    co_return Error{};
}

}  // namespace talvora::pg
