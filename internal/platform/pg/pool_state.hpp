#pragma once

// The pool's state, shared by pool.cpp (connections, shards, statements of their own) and
// pipelines.cpp (statements queued behind each other). Private to the pool: its users see
// only pool.hpp, which needs neither libpq nor Asio's sockets and timers.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/async/wakeup.hpp"
#include "internal/platform/pg/cancel_requests.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/pool.hpp"

namespace talvora::pg {

// The connections are kept in shards, one per lane that serves calls: a connection's socket
// is registered with one lane, and a call that runs on that lane's only thread
// uses it without waking another thread.
class Pool::Impl {
  public:
    Impl(std::string conninfo, Executors executors);

    void SetMaxOpenConns(std::size_t n);
    void SetMaxIdleConns(std::size_t n);
    void SpreadOver(std::span<boost::asio::io_context* const> lanes);
    void UsePreparedStatements(bool use) { prepareStatements_.store(use); }
    [[nodiscard]] std::size_t OpenConnections() const;
    [[nodiscard]] Statistics Stats() const;
    void CloseIdle();
    // A statement on a connection of its own, under the caller's cancellation.
    boost::asio::awaitable<Result<ResultPtr>> Run(async::CancelToken cancel, std::string_view sql,
                                                  Params params);
    // A read or a keyed write queued behind others (see Pool::ReadInBatch, WriteInBatch).
    boost::asio::awaitable<Result<ResultPtr>> ReadInBatch(std::optional<std::int64_t> key,
                                                          std::string_view sql, Params params);
    boost::asio::awaitable<Result<ResultPtr>> WriteInBatch(std::int64_t key, std::string_view sql,
                                                           Params params);
    // A read in pieces through a cursor (see Pool::QueryInPieces); pieces.cpp.
    boost::asio::awaitable<Error> QueryInPieces(async::CancelToken cancel, std::string_view sql,
                                                Params params, std::size_t rowsPerPiece,
                                                const PieceReader& onPiece);

  private:
    struct Waiter;
    struct Shard;
    class Lease;
    struct Pipeline;
    struct Pipelines;
    struct PendingStatement;
    // What a pipelined connection carries: reads, each final as its result comes, or writes,
    // which hold only once their batch's transaction committed.
    enum class Carries : std::uint8_t { Reads, Writes };

    // The shard whose lane runs the calling coroutine on its only thread, if any.
    [[nodiscard]] Shard* ShardRunning(const boost::asio::any_io_executor& executor) const;
    // The shard every write of `key` goes through, when the pool is spread over lanes.
    [[nodiscard]] Shard* ShardOfKey(std::int64_t key) const;
    boost::asio::awaitable<Result<Lease>> Acquire(Shard& shard, const async::CancelToken& cancel);
    boost::asio::awaitable<Result<Lease>> OpenNew(Shard& shard, const async::CancelToken& cancel);
    // Runs one statement where the shard's state may be touched: its lane's only thread, or
    // a strand of its own over the shard's executor.
    boost::asio::awaitable<Result<ResultPtr>> RunHere(Shard& shard, async::CancelToken cancel,
                                                      std::string_view sql, Params params);
    void Return(Shard& shard, std::unique_ptr<Connection> connection);
    void CountFailure(const Result<ResultPtr>& result, bool cancelled);
    // ---- pieces.cpp ----
    boost::asio::awaitable<Error> QueryInPiecesHere(Shard& shard, async::CancelToken cancel,
                                                    std::string_view sql, Params params,
                                                    std::size_t rowsPerPiece,
                                                    const PieceReader& onPiece);

    // ---- pipelines.cpp ----
    // Queues a statement behind others on one of the shard's pipelined connections that carry
    // its kind, on the shard's own thread.
    boost::asio::awaitable<Result<ResultPtr>> RunPipelined(Shard& shard, Carries carries,
                                                           std::optional<std::int64_t> key,
                                                           std::string_view sql, Params params);
    // An idle connection, or a new one when a slot is free; nothing when neither is at hand.
    boost::asio::awaitable<std::optional<Lease>> TakeOrOpen(Shard& shard);
    std::shared_ptr<Pipeline> StartPipeline(Shard& shard, Carries carries, Lease lease);
    // The pipelined connection a statement joins now, without waiting: the one holding writes
    // of its key, else the least loaded whose oldest statement is still expected to be quick.
    static std::shared_ptr<Pipeline> ChooseLine(Pipelines& kind, std::optional<std::int64_t> key,
                                                std::chrono::steady_clock::time_point now);
    // Hands each pipelined statement its outcome as it comes (a write's once its batch
    // committed); gives the connection back once none is left in flight.
    boost::asio::awaitable<void> DrainPipeline(Shard& shard, std::shared_ptr<Pipeline> line);
    // Queues a statement again that never ran or whose batch was undone.
    static void Requeue(Shard& shard, const std::shared_ptr<Pipeline>& line,
                        std::shared_ptr<PendingStatement> pending);
    // Gives a pipelined statement its final outcome and wakes its caller.
    static void Deliver(Pipeline& line, const std::shared_ptr<PendingStatement>& pending,
                        Result<ResultPtr> outcome);
    // Wakes the caller of a statement whose outcome is in place already.
    static void Release(Pipeline& line, const std::shared_ptr<PendingStatement>& pending);
    static void RetirePipeline(Shard& shard, const std::shared_ptr<Pipeline>& line);
    // Whether a drained pipelined connection may wait for more statements: no caller waits
    // for a connection.
    static bool Lingers(Shard& shard);
    // Seals the pipeline's batch after the handlers already queued on the shard's thread, so
    // that the statements they send go out with it.
    static void SealSoon(Shard& shard, const std::shared_ptr<Pipeline>& line);
    // ---- end of pipelines.cpp ----

    // Gives up a slot taken for a connection never opened, passing it to the next waiter.
    static void ReleaseSlot(Shard& shard);
    // What a caller got from a shard without waiting.
    enum class Claim { Nothing, Idle, Slot };
    // Takes an idle connection into `candidate`, or else a slot to open one while below the
    // open limit. Called with the shard's lock held.
    static Claim ClaimLocked(Shard& shard, std::unique_ptr<Connection>& candidate);
    // Hands a freed slot or connection to the first waiter; called with the lock held.
    static void WakeFirstWaiterLocked(Shard& shard, std::unique_ptr<Connection> connection);
    // Splits the limits over the shards; called with every shard's lock held or none shared yet.
    void ApplyLimits();

    std::string conninfo_;
    boost::asio::any_io_executor blocking_;
    std::shared_ptr<const CancelRequests> cancels_;
    std::atomic<bool> prepareStatements_{true};
    std::size_t maxOpen_ = 0;  // 0: no limit
    std::size_t maxIdle_ = 2;
    // Fixed once the lanes are known; the first is the executor given at construction.
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::uint64_t> errors_{0};
    std::atomic<std::uint64_t> cancellations_{0};
};

// A caller waiting for a connection: only a hand-over or the caller's cancellation wakes it,
// each posted to the call's own executor (serialised with the call's steps), so a wake-up cannot
// overtake the start of the wait, and each holding the waiter, so it cannot outlive it.
struct Pool::Impl::Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wakeup(executor) {}
    // Wakes the waiter from any thread.
    static void WakeSoon(const std::shared_ptr<Waiter>& waiter) {
        async::Wakeup::WakeSoon(std::shared_ptr<async::Wakeup>(waiter, &waiter->wakeup));
    }
    async::Wakeup wakeup;
    std::unique_ptr<Connection> connection;  // handed over by a returning caller
    bool slot = false;                       // allowed to open a new connection instead
};

// A shard's connections serving pipelined statements of one kind, and those being fetched for it.
struct Pool::Impl::Pipelines {
    std::vector<std::shared_ptr<Pipeline>> lines;
    std::size_t starting = 0;
    // Whether a drained pipelined connection waits for more statements (see DrainPipeline): a
    // wait that saw none turns it off, a statement that comes within the wait's length of the
    // last drain turns it on again. Statements far apart thus cost no timer's wake-up each.
    bool lingerPays = true;
    std::chrono::steady_clock::time_point lastDrained;
    // Keys whose pipelined read was slow, and when: their reads run on connections of their own
    // for a while (see ReadInBatch). Cleared whole when it grows past a bound.
    std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> slowReads;
};

// The connections of one lane and the callers waiting for them.
struct Pool::Impl::Shard {
    Shard(boost::asio::any_io_executor executor, boost::asio::io_context* lane)
        : io(std::move(executor)), context(lane) {}
    boost::asio::any_io_executor io;
    // Set when the shard's I/O context is run by exactly one thread (a lane): calls made there
    // run in place.
    boost::asio::io_context* context;
    mutable std::mutex lock;  // for readers on other threads (statistics, limits, closing)
    std::size_t maxOpen = 0;  // 0: no limit
    std::size_t maxIdle = 2;
    std::size_t open = 0;
    std::vector<std::unique_ptr<Connection>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    // The pipelined connections for reads and for writes; touched only on the shard's thread.
    std::array<Pipelines, 2> pipelines;
    Pipelines& Carrying(Carries carries) { return pipelines.at(static_cast<std::size_t>(carries)); }
};

// A connection on loan; going out of scope gives it back to its shard.
class Pool::Impl::Lease {
  public:
    Lease(Impl& pool, Shard& shard, std::unique_ptr<Connection> connection)
        : pool_(&pool), shard_(&shard), connection_(std::move(connection)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)),
          shard_(other.shard_),
          connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            GiveBack();
            pool_ = std::exchange(other.pool_, nullptr);
            shard_ = other.shard_;
            connection_ = std::move(other.connection_);
        }
        return *this;
    }
    ~Lease() { GiveBack(); }

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

  private:
    void GiveBack() {
        if (pool_ != nullptr && connection_) {
            pool_->Return(*shard_, std::move(connection_));
        }
        pool_ = nullptr;
    }

    Impl* pool_;
    Shard* shard_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace talvora::pg
