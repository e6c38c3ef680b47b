#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/pg/cancel_requests.hpp"
#include "internal/platform/pg/executors.hpp"
#include "internal/platform/pg/params.hpp"
#include "internal/platform/pg/rows.hpp"

namespace talvora::pg {

// One PostgreSQL connection in non-blocking mode, driven by Asio. A connection is used by one
// call at a time, and that call's coroutine runs on a strand (the pool sees to both): the
// cancellations and deadlines that interrupt a wait are posted to that strand.
//
// Its members fall into four files: opening in connection_open.cpp, one statement at a time in
// connection_statement.cpp, pipelined use in connection_pipeline.cpp, and its life and health
// (closing, reuse, the server-side cancel) in connection.cpp.
class Connection {
  public:
    // Opening (connection_open.cpp).

    // Opens a connection for `conninfo` and prepares its session (UTF-8, DateStyle ISO, MDY).
    // The connect time-out libpq reads (connect_timeout, PGCONNECT_TIMEOUT) bounds each address
    // tried; when it passes, the attempt fails. With `prepareStatements`, each statement text is
    // prepared under a name of its own the first time this connection runs it, and later runs
    // only bind and execute it; without, every run sends the text to be parsed and planned anew
    // (what a pooler that hands each transaction to any server connection needs).
    static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(
        std::string conninfo, Executors executors, std::shared_ptr<const CancelRequests> cancels,
        async::CancelToken cancel, bool prepareStatements = true);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // One statement at a time (connection_statement.cpp).

    // Runs one statement and gives its result (an empty `sql` is the empty statement). When
    // `cancel` ends first, the server is asked to cancel the statement and the call fails at
    // once; the connection is then no longer reusable. A statement that fails to prepare
    // fails the call with the server's error and is tried afresh on the next run.
    boost::asio::awaitable<Result<ResultPtr>> Exec(std::string_view sql, const Params& params,
                                                   const async::CancelToken& cancel);

    // Pipelined use (connection_pipeline.cpp): statements queued one behind another and sealed in
    // batches, one Sync per batch, so a batch is one message to the server and its results come
    // back together. Statements of a batch run in one implicit transaction, committed at its Sync:
    // a write holds only once its batch's end came back. When one fails, the server skips the rest
    // of its batch (those come back as skipped and may be queued again) and undoes the writes of
    // the batch that ran before it. One thread drives it: it queues, seals, and takes outcomes
    // with NextPipelined, waiting with AwaitPipelined whenever none is complete yet.
    [[nodiscard]] Error EnterPipeline();
    // Queues one statement (prepared first when this connection has not yet), sent at the
    // latest when its batch is sealed. Queued behind a failed batch whose end is not queued
    // yet, it seals that batch first, so that it does not fail with it.
    [[nodiscard]] Error QueuePipelined(std::string_view sql, const Params& params);
    // Ends the batch with a Sync and sends what is queued. What the socket cannot take at once
    // is sent by the waiting AwaitPipelined, which this wakes for it: a Sync left unsent would
    // leave the server waiting for the rest of the batch while we wait for its results.
    [[nodiscard]] Error SealPipelined();
    // Statements and Syncs whose results have not all been taken.
    [[nodiscard]] std::size_t InFlight() const { return inFlight_.size(); }
    // A statement's outcome: its result or error, or skipped because an earlier one of its
    // batch failed (it did not run); or the end of a batch, its transaction over (committed
    // unless a statement of it failed).
    struct Finished {
        Result<ResultPtr> outcome;
        bool skipped = false;
        bool batchEnd = false;
    };
    // The oldest statement's outcome, or the end of the oldest batch, once its results are in;
    // nothing while they are still on the way. Fails when the results no longer match what was
    // queued.
    [[nodiscard]] Result<std::optional<Finished>> NextPipelined();
    // Sends what libpq still holds, waits for more of the results and reads them; with
    // `until`, gives false when nothing came by then. While output is unsent it waits for the
    // socket to take more as well as for results, so neither side ever waits on the other.
    boost::asio::awaitable<Result<bool>> AwaitPipelined(
        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    // Leaves pipelined use once every result was taken; false leaves the connection unusable.
    [[nodiscard]] bool LeavePipeline();
    // Abandons the connection and shuts its socket, so that a wait on it ends at once (the
    // pipelined reader's too, which it fails).
    void Break();

    // Life and health (connection.cpp).

    // Marks the connection as not to be used again (it is closed when given back).
    void Abandon() { abandoned_ = true; }
    [[nodiscard]] bool Abandoned() const { return abandoned_; }

    // How many statement texts the server holds prepared for this connection.
    [[nodiscard]] std::size_t PreparedCount() const { return prepared_.size(); }

    // Whether the connection can serve another statement: open, idle, nothing in flight, and
    // able to write (it never answered that its session is read-only, and its server is no
    // standby).
    [[nodiscard]] bool Reusable() const;

    // Whether the connection is to be closed once given back (see Reusable), while still in use.
    [[nodiscard]] bool Closing() const { return closing_; }

    // Looks, without blocking, for a close or error the server sent while the connection sat
    // idle (a restart, an administrator's termination).
    [[nodiscard]] bool StillOpen();

  private:
    Connection(PGconn* conn, Executors executors, std::shared_ptr<const CancelRequests> cancels,
               bool prepareStatements)
        : conn_(conn),
          executors_(std::move(executors)),
          cancels_(std::move(cancels)),
          prepare_(prepareStatements) {}

    // Opening (connection_open.cpp): polls libpq's connection to the end, under the connect
    // time-out, and takes the established socket.
    boost::asio::awaitable<Error> Connect(const async::CancelToken& cancel);

    // One statement at a time (connection_statement.cpp).

    // How a statement goes out: its text alone, bound to what this connection prepared
    // earlier, or prepared and run in one pipelined round trip.
    enum class Sending { Unnamed, Prepared, PrepareAndRun };
    [[nodiscard]] Sending ChooseSending(std::string_view sql, const Params& params,
                                        std::uint64_t key) const;
    boost::asio::awaitable<Result<ResultPtr>> Run(Sending how, std::string_view sql,
                                                  const Params& params, std::uint64_t key,
                                                  const async::CancelToken& cancel);
    // Sends the statement the way `how` says; 0 when libpq refused it.
    int Send(Sending how, std::string_view sql, const Params& params, std::uint64_t key);
    // Queues the statement's messages the way `how` says, without a Sync (not for the empty
    // statement); false when libpq refused them.
    bool Issue(Sending how, std::string_view sql, const Params& params, std::uint64_t key);
    boost::asio::awaitable<Error> Flush(const async::CancelToken& cancel);
    // Reads the statement's results: its one result, or (pipelined) the prepare's and the
    // run's up to the pipeline's end; gives the one that answers the call.
    boost::asio::awaitable<Result<ResultPtr>> Receive(Sending how, std::string_view sql,
                                                      std::uint64_t key,
                                                      const async::CancelToken& cancel);
    // The call's answer from its result (or libpq's error when there is none); a read-only
    // refusal marks the connection as closing.
    Result<ResultPtr> Answered(ResultPtr result);
    // Refuses a text parameter holding a NUL byte: libpq would send it only up to the NUL.
    [[nodiscard]] static Error RefuseNulBytes(const Params& params);

    // Pipelined use (connection_pipeline.cpp).

    // What ended a pipelined wait: results to read, room to send, its deadline, more output
    // queued meanwhile (see SealPipelined), or a failed socket.
    enum class Woke { Readable, Writable, Deadline, Output, Failed };
    struct PipelinedWait;
    boost::asio::awaitable<Woke> WaitPipelinedEvent(
        bool sending, std::optional<std::chrono::steady_clock::time_point> until);

    // Life and health (connection.cpp).

    void RequestServerCancel();
    [[nodiscard]] Error ClientError(std::string_view fallback) const;

    PGconn* conn_;
    Executors executors_;
    std::shared_ptr<const CancelRequests> cancels_;
    // A duplicate of the established connection's socket, which this object owns (libpq keeps
    // and closes its own); while connecting, each poll step wraps the socket libpq has then (it
    // closes and opens sockets as it moves between addresses).
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    bool abandoned_ = false;  // a statement was left running after a cancellation
    // The server said, between statements, that it ends the session, or refused a write as
    // read-only.
    bool closing_ = false;
    const bool prepare_;
    // What this connection prepared: the name's key (see StatementKey) and the text it stands
    // for, so two texts sharing a key are told apart.
    std::unordered_map<std::uint64_t, std::string> prepared_;
    // A statement or a batch's Sync queued in pipelined use, with what its results brought
    // so far.
    struct Queued {
        bool sync = false;
        std::uint64_t key = 0;
        std::string preparing;        // the text whose prepare went first, until its answer came
        std::optional<Error> failed;  // the prepare's error
        bool prepareSkipped = false;
    };
    std::deque<Queued> inFlight_;
    bool unsealed_ = false;  // statements queued since the last Sync
    // Keys whose prepare is queued and not yet answered: the same text goes out unnamed meanwhile.
    std::unordered_set<std::uint64_t> preparing_;
    // The pipelined wait under way, if any, for SealPipelined to wake when output is left unsent.
    std::weak_ptr<PipelinedWait> pipelinedWait_;
};

// The key a statement text is prepared under on every connection; its name is "s" and the
// key in sixteen hexadecimal digits.
std::uint64_t StatementKey(std::string_view sql);

}  // namespace talvora::pg
