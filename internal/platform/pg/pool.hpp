#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/params.hpp"
#include "internal/platform/pg/rows.hpp"

namespace talvora::pg {

// The process's PostgreSQL connection pool. Safe for use from any number of tasks at once, on
// any executor: each call runs on a strand of its own, where the wake-ups and cancellations
// other threads send it are serialised with its own steps. Connections are opened on demand up
// to the open limit and kept idle up to the idle limit, with no age or idle time limit. When
// all are busy, callers wait in arrival order until one is returned or their cancellation
// context ends. A connection that broke is dropped; the next caller gets a fresh one.
class Pool {
  public:
    // Opening makes no connection and does not read the connection string yet.
    Pool(std::string conninfo, Executors executors);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    Pool(Pool&&) = delete;
    Pool& operator=(Pool&&) = delete;
    ~Pool();

    void SetMaxOpenConns(std::size_t n);
    void SetMaxIdleConns(std::size_t n);

    // Takes or makes a connection, sends the empty statement and waits for its answer.
    boost::asio::awaitable<Error> Ping(async::CancelToken cancel = {});

    // A statement that returns no rows.
    boost::asio::awaitable<Error> Exec(async::CancelToken cancel, std::string_view sql,
                                       Params params);

    // A query whose rows the caller reads; the result is released when the Rows go.
    boost::asio::awaitable<Result<Rows>> Query(async::CancelToken cancel, std::string_view sql,
                                               Params params);

    // A query whose first row is read into `destinations`; NoRows when there is none.
    template <typename... T>
    boost::asio::awaitable<Error> QueryRow(async::CancelToken cancel, std::string_view sql,
                                           Params params, T&... destinations) {
        auto rows = co_await Query(std::move(cancel), sql, std::move(params));
        if (!rows) {
            co_return rows.error();
        }
        if (rows->Count() == 0) {
            co_return NoRows{};
        }
        co_return rows->Scan(0, destinations...);
    }

    // Connections open now (busy or idle, those being opened included).
    [[nodiscard]] std::size_t OpenConnections() const;

    // A read-only view for metrics, taken at one moment.
    struct Statistics {
        std::size_t open = 0;             // as OpenConnections
        std::size_t idle = 0;             // open and waiting for a caller
        std::size_t waiters = 0;          // callers waiting for a connection
        std::uint64_t errors = 0;         // statements that failed, their connection included
        std::uint64_t cancellations = 0;  // statements or waits ended by their caller's context
    };
    [[nodiscard]] Statistics Stats() const;

    // Closes the idle connections, each telling its server it is leaving; those on loan are
    // left alone. For a graceful stop, once nothing runs on the I/O threads any more.
    void CloseIdle();

  private:
    struct Waiter;
    class Lease;

    boost::asio::awaitable<Result<Lease>> Acquire(const async::CancelToken& cancel);
    boost::asio::awaitable<Result<Lease>> OpenNew(const async::CancelToken& cancel);
    // Runs one statement on a strand of its own (RunHere on that strand).
    boost::asio::awaitable<Result<ResultPtr>> Run(async::CancelToken cancel, std::string_view sql,
                                                  Params params);
    boost::asio::awaitable<Result<ResultPtr>> RunHere(async::CancelToken cancel,
                                                      std::string_view sql, Params params);
    void Return(std::unique_ptr<Connection> connection);
    // Hands a freed slot or connection to the first waiter; called with the lock held.
    void WakeFirstWaiterLocked(std::unique_ptr<Connection> connection);

    std::string conninfo_;
    Executors executors_;
    std::shared_ptr<const CancelRequests> cancels_;
    mutable std::mutex lock_;
    std::size_t maxOpen_ = 0;  // 0: no limit
    std::size_t maxIdle_ = 2;
    std::size_t open_ = 0;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::atomic<std::uint64_t> errors_{0};
    std::atomic<std::uint64_t> cancellations_{0};
};

}  // namespace talvora::pg
