#include "internal/platform/ops/graceful_stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace talvora::ops {
namespace asio = boost::asio;

namespace {

// How often the stop looks whether the last connection has closed.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

GracefulStop::GracefulStop(asio::io_context& io, http::Server& server,
                           std::chrono::milliseconds grace, std::function<void()> onBegin)
    : io_(io),
      server_(server),
      grace_(grace),
      onBegin_(std::move(onBegin)),
      signals_(io, SIGTERM, SIGINT) {
    signals_.async_wait([this](boost::system::error_code ec, int) {
        if (!ec) {
            Begin();
        }
    });
}

void GracefulStop::Begin() {
    if (onBegin_) {
        onBegin_();
    }
    server_.BeginDrain();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + grace_;
            asio::steady_timer timer(io_);
            while (server_.Connections().Open() > 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(kPollInterval);
                co_await timer.async_wait(asio::use_awaitable);
            }
            unfinished_ = server_.Connections().InFlight();
            server_.Finish();
        },
        asio::detached);
}

}  // namespace talvora::ops
