#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::pg {

// A connect deadline passed (libpq's own words for it).
struct TimedOut {
    [[nodiscard]] std::string Error() const { return "timeout expired"; }
};

enum class SocketWait { Read, Write };

// Waits until `socket` is ready to be read or written; fails with Canceled when `cancel` ends
// first and with TimedOut when `deadline` passes first. Runs on the waiting call's strand, to
// which the cancellation is posted.
boost::asio::awaitable<Error> WaitSocket(
    boost::asio::posix::stream_descriptor& socket, SocketWait what,
    const async::CancelToken& cancel,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace talvora::pg
