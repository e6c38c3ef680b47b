#include "internal/platform/ops/graceful_stop.hpp"

#include <algorithm>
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
// How long, at most, it then waits for what the requests left behind to settle, and how often it
// looks: a pooled connection lingers for a few milliseconds after its last read.
constexpr auto kSettleLimit = std::chrono::milliseconds(100);
constexpr auto kSettlePoll = std::chrono::milliseconds(1);

}  // namespace

GracefulStop::GracefulStop(asio::io_context& io, http::Listener& listener,
                           std::chrono::milliseconds grace, std::function<void()> onBegin,
                           std::function<bool()> settled)
    : io_(io),
      listener_(listener),
      grace_(grace),
      onBegin_(std::move(onBegin)),
      settled_(std::move(settled)),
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
    listener_.BeginDrain();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + grace_;
            asio::steady_timer timer(io_);
            while (listener_.Connections().Open() > 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(kPollInterval);
                co_await timer.async_wait(asio::use_awaitable);
            }
            unfinished_ = listener_.Connections().InFlight();
            if (unfinished_ == 0 && settled_) {
                const auto settleBy =
                    std::min(deadline, std::chrono::steady_clock::now() + kSettleLimit);
                while (!settled_() && std::chrono::steady_clock::now() < settleBy) {
                    timer.expires_after(kSettlePoll);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            listener_.Finish();
        },
        asio::detached);
}

}  // namespace talvora::ops
