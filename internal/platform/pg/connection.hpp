#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/pg/params.hpp"
#include "internal/platform/pg/rows.hpp"

namespace talvora::pg {

// Where a connection's work runs: socket waits on the I/O executor, anything that may block
// (starting a connection touches files and DNS, a cancel request is a blocking round trip) on
// the worker pool.
struct Executors {
    boost::asio::any_io_executor io;
    boost::asio::any_io_executor workers;
};

// One PostgreSQL connection in non-blocking mode, driven by Asio.
class Connection {
  public:
    // Opens a connection for `conninfo` and prepares its session (UTF-8, DateStyle ISO, MDY).
    static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(
        std::string conninfo, Executors executors, async::CancelToken cancel);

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
    Connection(PGconn* conn, Executors executors) : conn_(conn), executors_(std::move(executors)) {}

    enum class Wait { Read, Write };
    // Waits until the socket is ready; fails with Canceled when `cancel` ends first.
    boost::asio::awaitable<Error> WaitSocket(Wait what, const async::CancelToken& cancel);
    boost::asio::awaitable<Error> Connect(const async::CancelToken& cancel);
    boost::asio::awaitable<Error> Flush(const async::CancelToken& cancel);
    void TrackSocket();
    void RequestServerCancel();
    [[nodiscard]] Error ClientError(std::string_view fallback) const;

    PGconn* conn_;
    Executors executors_;
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    int socketFd_ = -1;
    bool abandoned_ = false;  // a statement was left running after a cancellation
};

// Validates the parts of a connection string the client must refuse before connecting.
Error CheckConnectionString(const std::string& conninfo);

}  // namespace talvora::pg
