#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/pg/cancel_requests.hpp"
#include "internal/platform/pg/params.hpp"
#include "internal/platform/pg/rows.hpp"

namespace talvora::pg {

// Where a connection's work runs: socket waits on the I/O executor; libpq's calls that may
// block (starting and advancing a connection read files and resolve names, a cancel request is
// a blocking round trip) on an executor of their own, which needs at least two threads (cancel
// requests take one at most, see CancelRequests).
struct Executors {
    boost::asio::any_io_executor io;
    boost::asio::any_io_executor blocking;
};

// One PostgreSQL connection in non-blocking mode, driven by Asio. A connection is used by one
// call at a time, and that call's coroutine runs on a strand (the pool sees to both): the
// cancellations and deadlines that interrupt a wait are posted to that strand.
class Connection {
  public:
    // Opens a connection for `conninfo` and prepares its session (UTF-8, DateStyle ISO, MDY).
    // The connect time-out libpq reads (connect_timeout, PGCONNECT_TIMEOUT) bounds each address
    // tried; when it passes, the attempt fails.
    static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(
        std::string conninfo, Executors executors, std::shared_ptr<const CancelRequests> cancels,
        async::CancelToken cancel);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // Runs one statement and gives its result (an empty `sql` is the empty statement). When
    // `cancel` ends first, the server is asked to cancel the statement and the call fails at
    // once; the connection is then no longer reusable.
    boost::asio::awaitable<Result<ResultPtr>> Exec(std::string_view sql, const Params& params,
                                                   const async::CancelToken& cancel);

    // Whether the connection can serve another statement: open, idle, nothing in flight.
    [[nodiscard]] bool Reusable() const;

    // Looks, without blocking, for a close or error the server sent while the connection sat
    // idle (a restart, an administrator's termination).
    [[nodiscard]] bool StillOpen();

  private:
    Connection(PGconn* conn, Executors executors, std::shared_ptr<const CancelRequests> cancels)
        : conn_(conn), executors_(std::move(executors)), cancels_(std::move(cancels)) {}

    enum class Wait { Read, Write };
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // Waits until `socket` is ready; fails with Canceled when `cancel` ends first and with
    // TimedOut when `deadline` passes first.
    static boost::asio::awaitable<Error> WaitSocket(boost::asio::posix::stream_descriptor& socket,
                                                    Wait what, const async::CancelToken& cancel,
                                                    Deadline deadline);
    boost::asio::awaitable<Error> Connect(const async::CancelToken& cancel);
    boost::asio::awaitable<Error> Flush(const async::CancelToken& cancel);
    void RequestServerCancel();
    [[nodiscard]] Error ClientError(std::string_view fallback) const;

    PGconn* conn_;
    Executors executors_;
    std::shared_ptr<const CancelRequests> cancels_;
    // The socket of the established connection; while connecting, each poll step wraps the
    // socket libpq has then (it closes and opens sockets as it moves between addresses).
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    bool abandoned_ = false;  // a statement was left running after a cancellation
};

// Validates the parts of a connection string the client must refuse before connecting.
Error CheckConnectionString(const std::string& conninfo);

}  // namespace talvora::pg
