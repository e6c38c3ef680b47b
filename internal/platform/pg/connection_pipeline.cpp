#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"

// Connection's pipelined use: queueing statements, sealing batches, taking their outcomes in
// order, and the reader's wait for results or for room to send.

namespace talvora::pg {
namespace asio = boost::asio;

Error Connection::EnterPipeline() {
    if (!socket_) {
        return MakeError("database connection is not open");
    }
    if (PQenterPipelineMode(conn_) == 0) {
        return ClientError("could not start pipelined statements");
    }
    return {};
}

Error Connection::QueuePipelined(std::string_view sql, const Params& params) {
    if (Error refused = RefuseNulBytes(params); refused.failed()) {
        return refused;
    }
    // After an error the server skips, and libpq fails unsent, every statement up to the next
    // Sync. One queued while that Sync is not yet queued would fail with the broken batch (and,
    // run again, fail again for as long as it is not sealed): the broken batch is sealed first.
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_ABORTED &&
        std::ranges::none_of(inFlight_, &Queued::sync)) {
        if (Error refused = SealPipelined(); refused.failed()) {
            return refused;
        }
    }
    const std::uint64_t key = prepare_ ? StatementKey(sql) : 0;
    const Sending how = ChooseSending(sql, params, key);
    if (!Issue(how, sql, params, key)) {
        Break();  // part of it may be queued: the results would no longer match
        return ClientError("could not send the statement");
    }
    Queued& queued = inFlight_.emplace_back();
    queued.key = key;
    if (how == Sending::PrepareAndRun) {
        queued.preparing = std::string(sql);
        preparing_.insert(key);
    }
    unsealed_ = true;
    return {};
}

// One pipelined wait's outcome, settled by whichever event comes first; every handler runs on
// the connection's one thread.
struct Connection::PipelinedWait {
    explicit PipelinedWait(const asio::any_io_executor& executor)
        : signal(executor, asio::steady_timer::time_point::max()) {}
    void Settle(Woke what) {
        if (!woke) {
            woke = what;
            signal.cancel();
        }
    }
    asio::steady_timer signal;  // never expires: settling cancels it
    std::optional<Woke> woke;
};

Error Connection::SealPipelined() {
    if (!unsealed_) {
        return {};
    }
    unsealed_ = false;
    if (PQpipelineSync(conn_) == 0) {
        Break();
        return ClientError("could not send the statement");
    }
    inFlight_.emplace_back().sync = true;
    // PQpipelineSync sends what the socket takes at once; the rest needs the socket's room.
    const int unsent = PQflush(conn_);
    if (unsent < 0) {
        Break();
        return ClientError("could not send the statement");
    }
    if (unsent > 0) {
        if (auto waiting = pipelinedWait_.lock()) {
            waiting->Settle(Woke::Output);
        }
    }
    return {};
}

void Connection::Break() {
    abandoned_ = true;
    // Cancelling the socket's waits settles nothing (the waits that lose a race end so too):
    // the reader's wait is ended here, or it would wait on a socket no one watches.
    if (auto waiting = pipelinedWait_.lock()) {
        waiting->Settle(Woke::Failed);
    }
    if (socket_) {
        boost::system::error_code ignored;
        static_cast<void>(socket_->cancel(ignored));
        ::shutdown(socket_->native_handle(), SHUT_RDWR);
    }
}

Result<std::optional<Connection::Finished>> Connection::NextPipelined() {
    // libpq ends each statement's results with a null, and a queue it has run dry with nulls
    // for good; a few in a row while results are still owed means the two queues disagree.
    int nulls = 0;
    while (!inFlight_.empty()) {
        if (PQisBusy(conn_) != 0) {
            return std::optional<Finished>{};
        }
        PGresult* next = PQgetResult(conn_);
        if (next == nullptr) {
            if (++nulls > 2) {
                Break();
                return MakeError("database results out of step with the statements sent");
            }
            continue;
        }
        nulls = 0;
        ResultPtr owned(next);
        const ExecStatusType status = PQresultStatus(next);
        Queued& head = inFlight_.front();
        if (head.sync != (status == PGRES_PIPELINE_SYNC)) {
            Break();
            return MakeError("database results out of step with the statements sent");
        }
        if (head.sync) {
            inFlight_.pop_front();
            return std::optional<Finished>(Finished{.outcome = ResultPtr{}, .batchEnd = true});
        }
        if (!head.preparing.empty()) {  // the prepare's answer, before the run's
            preparing_.erase(head.key);
            if (status == PGRES_COMMAND_OK) {
                prepared_.emplace(head.key, std::move(head.preparing));
            } else if (status == PGRES_PIPELINE_ABORTED) {
                head.prepareSkipped = true;
            } else {
                // The server skips the run; the text is prepared afresh next time.
                auto refused = Answered(std::move(owned));
                head.failed = refused ? MakeError("unexpected database result for a prepare")
                                      : refused.error();
            }
            head.preparing.clear();
            continue;
        }
        std::optional<Finished> finished;
        if (head.failed) {
            finished.emplace(Finished{std::move(*head.failed)});
        } else if (status == PGRES_PIPELINE_ABORTED || head.prepareSkipped) {
            finished.emplace(
                Finished{MakeError("statement skipped after an earlier failure"), true});
        } else {
            finished.emplace(Finished{Answered(std::move(owned))});
        }
        inFlight_.pop_front();
        return finished;
    }
    return std::optional<Finished>{};
}

asio::awaitable<Connection::Woke> Connection::WaitPipelinedEvent(
    bool sending, std::optional<std::chrono::steady_clock::time_point> until) {
    const auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<PipelinedWait>(executor);
    const auto settleOn = [wait](Woke what) {
        return [wait, what](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) {
                wait->Settle(ec ? Woke::Failed : what);
            }
        };
    };
    socket_->async_wait(asio::posix::stream_descriptor::wait_read, settleOn(Woke::Readable));
    if (sending) {
        socket_->async_wait(asio::posix::stream_descriptor::wait_write, settleOn(Woke::Writable));
    }
    std::optional<asio::steady_timer> deadline;
    if (until) {
        deadline.emplace(executor, *until);
        deadline->async_wait(settleOn(Woke::Deadline));
    }
    pipelinedWait_ = wait;
    co_await wait->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    pipelinedWait_.reset();
    // The waits that lost end with operation_aborted, which settles nothing.
    boost::system::error_code ignored;
    static_cast<void>(socket_->cancel(ignored));
    co_return wait->woke.value_or(Woke::Failed);
}

asio::awaitable<Result<bool>> Connection::AwaitPipelined(
    std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
        const int unsent = PQflush(conn_);
        if (unsent < 0) {
            abandoned_ = true;
            co_return ClientError("could not send to the database");
        }
        switch (co_await WaitPipelinedEvent(unsent > 0, until)) {
            case Woke::Readable:
                if (PQconsumeInput(conn_) == 0) {
                    abandoned_ = true;
                    co_return ClientError("could not read from the database");
                }
                co_return true;
            case Woke::Writable:
            case Woke::Output:
                continue;  // flush what is left, then wait again
            case Woke::Deadline:
                co_return false;
            case Woke::Failed:
                break;
        }
        abandoned_ = true;
        co_return MakeError("database socket failed while waiting for pipelined results");
    }
}

bool Connection::LeavePipeline() {
    if (!inFlight_.empty() || unsealed_ || PQexitPipelineMode(conn_) == 0) {
        abandoned_ = true;
        return false;
    }
    return true;
}

}  // namespace talvora::pg
