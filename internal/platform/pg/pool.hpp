#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/executors.hpp"
#include "internal/platform/pg/params.hpp"
#include "internal/platform/pg/rows.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace talvora::pg {

// The process's PostgreSQL connection pool. Safe for use from any number of tasks at once, on
// any executor. A call made on one of the lanes (see SpreadOver) runs in place on connections of
// that lane (a batched write on its key's lane); any other call runs on a strand of its own over
// the first lane, where the wake-ups
// and cancellations other threads send it are serialised with its own steps. Connections are opened
// on demand up to the open limit and kept idle up to the idle limit, with no age or idle time
// limit. When all are busy, callers wait in arrival order until one is returned or their
// cancellation ends. A connection that broke is dropped; the next caller gets a fresh one.
// Statements are prepared once per connection unless UsePreparedStatements(false) says not to.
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
    // Gives each of `lanes`, I/O contexts each run by exactly one thread, connections of its
    // own, so that a statement sent from a lane's thread never wakes another: the open and idle
    // limits are split between them (each keeps at least one). The first lane must be the
    // context of the I/O executor the pool was made with; connections opened so far stay
    // there. Called once, before a statement is sent from any other lane.
    void SpreadOver(std::span<boost::asio::io_context* const> lanes);
    // Whether connections opened from now on prepare each statement text once and then only
    // bind and run it (the default), or send the text with every run, as a pooler in
    // transaction mode needs: it may hand each transaction to another server connection.
    void UsePreparedStatements(bool use);

    // Takes or makes a connection, sends the empty statement and waits for its answer.
    boost::asio::awaitable<Error> Ping(async::CancelToken cancel = {});

    // A statement that returns no rows.
    boost::asio::awaitable<Error> Exec(async::CancelToken cancel, std::string_view sql,
                                       Params params);

    // A query whose rows the caller reads; the result is released when the Rows go.
    boost::asio::awaitable<Result<Rows>> Query(async::CancelToken cancel, std::string_view sql,
                                               Params params);

    // Statements come in two kinds, and the caller (a repository) says which by the call it
    // makes. Exec, Query and QueryRow run a statement on a connection of its own, under the
    // caller's cancellation, committed by itself. ReadInBatch and WriteInBatch queue it behind
    // other statements on a shared, pipelined connection; nothing cancels it once queued.

    // A query that only reads, queued behind other reads on a busy connection of the calling
    // lane rather than waiting for one to come free: the reads a lane sends in one turn of its
    // loop go out pipelined as one batch with one Sync, and the server process finds its next
    // statement waiting instead of sleeping between them. It joins only a connection whose
    // oldest statement has been under way a few milliseconds at most; behind a slow one it
    // takes another connection, up to the open limit. A failing read fails alone: the reads
    // its batch skipped are sent again. Called off the lanes, or with prepared statements off
    // (a pooler in transaction mode), it runs as a statement of its own. A connection left
    // without reads waits a moment (2 ms) for more before it goes back, unless callers wait
    // for one; a pool whose lanes are stopped is destroyed only once none does
    // (Stats().idle == OpenConnections()).
    boost::asio::awaitable<Result<Rows>> ReadInBatch(std::string_view sql, Params params);
    // The same for a read of `key` (the patient whose rows it reads): a key whose read was slow
    // (50 ms or more) within the last minute runs as a statement of its own instead, so that
    // no quick read is queued behind it.
    boost::asio::awaitable<Result<Rows>> ReadInBatch(std::int64_t key, std::string_view sql,
                                                     Params params);

    // A statement that writes and returns no rows, queued as ReadInBatch's are; the writes a
    // lane sends in one turn of its loop share one transaction and so one commit (one wait for
    // the log to reach the disk), and it returns once that commit is done. `key` names what
    // the write touches (the patient whose rows it writes): every write of one key goes
    // through one lane, and through one connection while any of them is in flight, so two
    // batches never wait on each other's rows in a cycle. A failing write fails alone: the
    // writes of its batch that ran before it were undone with it and are sent again as a batch
    // of their own, and it runs again at the head of the next, so the error it gives is its
    // own; a deadlock's victim runs again once. Where ReadInBatch runs a statement of its own,
    // so does this.
    boost::asio::awaitable<Error> WriteInBatch(std::int64_t key, std::string_view sql,
                                               Params params);

    // Takes each piece of rows a query read in pieces gives; an error stops the reading.
    using PieceReader = std::function<boost::asio::awaitable<Error>(const Rows&)>;
    // A query that only reads, on a connection of its own under the caller's cancellation,
    // whose rows come in pieces of `rowsPerPiece` (at least 1; the last may hold fewer, and
    // none is empty): each is handed to `onPiece`
    // before the next is asked for, so the server works on the query only while the caller
    // takes its rows, and a caller that rests between pieces holds the server back as well.
    // The rows are those Query gives, in the same order: the query runs under a cursor planned
    // as the plain statement is, in a read-only transaction (one snapshot for all the pieces).
    // For a read expected to give many rows; for a few, it costs four more round trips than
    // Query. A failure, the caller's included, closes the connection rather than reusing it.
    boost::asio::awaitable<Error> QueryInPieces(async::CancelToken cancel, std::string_view sql,
                                                Params params, std::size_t rowsPerPiece,
                                                const PieceReader& onPiece);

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
        std::uint64_t cancellations = 0;  // statements or waits ended by their caller's cancellation
    };
    [[nodiscard]] Statistics Stats() const;

    // Closes the idle connections, each telling its server it is leaving; those on loan are
    // left alone. For a graceful stop, once nothing runs on the I/O threads any more.
    void CloseIdle();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::pg
