#include "internal/platform/pg/pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iterator>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "internal/platform/async/on_strand.hpp"
#include "internal/platform/pg/connection.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

// The pool's state and its workings, kept out of the header so that its users need neither
// libpq nor Asio's sockets and timers. The connections are kept in shards, one per I/O context
// that serves calls: a connection's socket is registered with one context, and a call that
// runs on that context's only thread uses it without waking another thread.
class Pool::Impl {
  public:
    Impl(std::string conninfo, Executors executors)
        : conninfo_(std::move(conninfo)),
          blocking_(std::move(executors.blocking)),
          cancels_(std::make_shared<const CancelRequests>(blocking_)) {
        shards_.push_back(std::make_unique<Shard>(std::move(executors.io), nullptr));
    }

    void SetMaxOpenConns(std::size_t n);
    void SetMaxIdleConns(std::size_t n);
    void SpreadOver(std::span<asio::io_context* const> lanes);
    void UsePreparedStatements(bool use) { prepareStatements_.store(use); }
    [[nodiscard]] std::size_t OpenConnections() const;
    [[nodiscard]] Statistics Stats() const;
    void CloseIdle();
    boost::asio::awaitable<Result<ResultPtr>> Run(async::CancelToken cancel, std::string_view sql,
                                                  Params params);
    boost::asio::awaitable<Result<ResultPtr>> Read(async::CancelToken cancel, std::string_view sql,
                                                   Params params);
    boost::asio::awaitable<Result<ResultPtr>> Write(async::CancelToken cancel, std::string_view sql,
                                                    Params params);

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

    // Runs a read or write the way Read and Write say.
    boost::asio::awaitable<Result<ResultPtr>> RunBatched(Carries carries, async::CancelToken cancel,
                                                         std::string_view sql, Params params);

    // The shard whose context runs the calling coroutine on its only thread, if any.
    [[nodiscard]] Shard* ShardRunning(const asio::any_io_executor& executor) const;
    boost::asio::awaitable<Result<Lease>> Acquire(Shard& shard, const async::CancelToken& cancel);
    boost::asio::awaitable<Result<Lease>> OpenNew(Shard& shard, const async::CancelToken& cancel);
    // Runs one statement where the shard's state may be touched: its context's only thread, or
    // a strand of its own over the shard's executor.
    boost::asio::awaitable<Result<ResultPtr>> RunHere(Shard& shard, async::CancelToken cancel,
                                                      std::string_view sql, Params params);
    void Return(Shard& shard, std::unique_ptr<Connection> connection);
    // Queues a statement behind others on one of the shard's pipelined connections that
    // carry its kind (see Read and Write).
    boost::asio::awaitable<Result<ResultPtr>> RunPipelined(Shard& shard, Carries carries,
                                                           std::string_view sql, Params params);
    // An idle connection, or a new one when a slot is free; nothing when neither is at hand.
    boost::asio::awaitable<std::optional<Lease>> TakeOrOpen(Shard& shard);
    std::shared_ptr<Pipeline> StartPipeline(Shard& shard, Carries carries, Lease lease);
    // Hands each pipelined statement its outcome as it comes (a write's once its batch
    // committed); gives the connection back once none is left in flight.
    boost::asio::awaitable<void> DrainPipeline(Shard& shard, std::shared_ptr<Pipeline> line);
    // Queues a statement again that never ran or whose batch was undone.
    static void Requeue(Shard& shard, const std::shared_ptr<Pipeline>& line,
                        std::shared_ptr<PendingStatement> pending);
    static void RetirePipeline(Shard& shard, const std::shared_ptr<Pipeline>& line);
    // Whether a drained pipelined connection may wait for more statements: no caller waits
    // for a connection.
    static bool Lingers(Shard& shard);
    // Seals the pipeline's batch after the handlers already queued on the shard's thread, so
    // that the reads they send go out with it.
    static void SealSoon(Shard& shard, const std::shared_ptr<Pipeline>& line);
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
    asio::any_io_executor blocking_;
    std::shared_ptr<const CancelRequests> cancels_;
    std::atomic<bool> prepareStatements_{true};
    std::size_t maxOpen_ = 0;  // 0: no limit
    std::size_t maxIdle_ = 2;
    // Fixed once the lanes are known; the first is the executor given at construction.
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::uint64_t> errors_{0};
    std::atomic<std::uint64_t> cancellations_{0};
};

// A caller waiting for a connection. Its timer never expires: only a hand-over or the caller's
// cancellation wakes it, each by cancelling the timer on the call's own executor (serialised
// with the call's steps), so a wake-up cannot overtake the start of the wait, and each holding
// the waiter, so it cannot outlive it.
struct Pool::Impl::Waiter {
    explicit Waiter(asio::any_io_executor ex)
        : executor(ex), timer(ex, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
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
};

// The connections of one I/O context and the callers waiting for them.
struct Pool::Impl::Shard {
    Shard(asio::any_io_executor executor, asio::io_context* lane)
        : io(std::move(executor)), context(lane) {}
    asio::any_io_executor io;
    // Set when the context is run by exactly one thread: calls made there run in place.
    asio::io_context* context;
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

// A pipelined statement waiting for its outcome. Its timer never expires: the pipeline's reader
// cancels it once the outcome is in place, on the same thread.
struct Pool::Impl::PendingStatement {
    explicit PendingStatement(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<Result<ResultPtr>> outcome;
    // The statement, kept in the waiting caller's frame, to send again should its batch fail
    // before it ran (or, a write, before its batch committed).
    std::string_view sql;
    const Params* params = nullptr;
};

// A connection lent to statements queued one behind another, with their callers in the order
// their statements went out.
struct Pool::Impl::Pipeline {
    Pipeline(Carries kind, Lease held) : carries(kind), lease(std::move(held)) {}
    Carries carries;
    std::optional<Lease> lease;
    std::deque<std::shared_ptr<PendingStatement>> waiting;
    // Writes of the batch under way that ran, their outcomes kept until its end comes back.
    std::vector<std::shared_ptr<PendingStatement>> ran;
    bool reading = false;
    bool sealPosted = false;  // the batch is sealed once the handlers queued now have run
};

namespace {

Result<Rows> RowsOf(Result<ResultPtr> result) {
    if (!result) {
        return result.error();
    }
    return Rows(std::move(*result));
}

}  // namespace

Pool::Pool(std::string conninfo, Executors executors)
    : impl_(std::make_unique<Impl>(std::move(conninfo), std::move(executors))) {}

Pool::~Pool() = default;

void Pool::SetMaxOpenConns(std::size_t n) {
    impl_->SetMaxOpenConns(n);
}

void Pool::SetMaxIdleConns(std::size_t n) {
    impl_->SetMaxIdleConns(n);
}

void Pool::SpreadOver(std::span<asio::io_context* const> lanes) {
    impl_->SpreadOver(lanes);
}

void Pool::UsePreparedStatements(bool use) {
    impl_->UsePreparedStatements(use);
}

asio::awaitable<Result<Rows>> Pool::Read(async::CancelToken cancel, std::string_view sql,
                                         Params params) {
    co_return RowsOf(co_await impl_->Read(std::move(cancel), sql, std::move(params)));
}

asio::awaitable<Error> Pool::Write(async::CancelToken cancel, std::string_view sql, Params params) {
    auto result = co_await impl_->Write(std::move(cancel), sql, std::move(params));
    co_return result.error();
}

std::size_t Pool::OpenConnections() const {
    return impl_->OpenConnections();
}

Pool::Statistics Pool::Stats() const {
    return impl_->Stats();
}

void Pool::CloseIdle() {
    impl_->CloseIdle();
}

namespace {

// Shard `index` of `count` gets an equal part of `limit` (0: none), the first ones one more
// when it does not divide; every shard keeps at least one.
std::size_t ShareOf(std::size_t limit, std::size_t index, std::size_t count) {
    if (limit == 0) {
        return 0;
    }
    const std::size_t share = limit / count + (index < limit % count ? 1 : 0);
    return std::max<std::size_t>(share, 1);
}

}  // namespace

void Pool::Impl::ApplyLimits() {
    const std::size_t count = shards_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Shard& shard = *shards_[i];
        shard.maxOpen = ShareOf(maxOpen_, i, count);
        const std::size_t idleShare = maxIdle_ == 0 ? 0 : ShareOf(maxIdle_, i, count);
        shard.maxIdle = shard.maxOpen != 0 ? std::min(idleShare, shard.maxOpen) : idleShare;
    }
}

void Pool::Impl::SetMaxOpenConns(std::size_t n) {
    maxOpen_ = n;
    if (maxOpen_ != 0 && maxIdle_ > maxOpen_) {
        maxIdle_ = maxOpen_;
    }
    std::vector<std::unique_lock<std::mutex>> guards;
    for (auto& shard : shards_) {
        guards.emplace_back(shard->lock);
    }
    ApplyLimits();
}

void Pool::Impl::SetMaxIdleConns(std::size_t n) {
    std::vector<std::unique_ptr<Connection>> surplus;
    maxIdle_ = maxOpen_ != 0 ? std::min(n, maxOpen_) : n;
    std::vector<std::unique_lock<std::mutex>> guards;
    for (auto& shard : shards_) {
        guards.emplace_back(shard->lock);
    }
    ApplyLimits();
    for (auto& shard : shards_) {
        while (shard->idle.size() > shard->maxIdle) {
            surplus.push_back(std::move(shard->idle.back()));
            shard->idle.pop_back();
            --shard->open;
        }
    }
    guards.clear();
    // `surplus` is closed here, outside the locks.
}

void Pool::Impl::SpreadOver(std::span<asio::io_context* const> lanes) {
    if (lanes.empty()) {
        return;
    }
    const auto* first = shards_.front()->io.target<asio::io_context::executor_type>();
    if (first == nullptr || &first->context() != lanes.front() || shards_.size() != 1) {
        throw std::logic_error(
            "pg::Pool::SpreadOver: the first lane must be the pool's own I/O context, once");
    }
    shards_.front()->context = lanes.front();
    for (asio::io_context* lane : lanes.subspan(1)) {
        shards_.push_back(std::make_unique<Shard>(lane->get_executor(), lane));
    }
    std::vector<std::unique_lock<std::mutex>> guards;
    for (auto& shard : shards_) {
        guards.emplace_back(shard->lock);
    }
    ApplyLimits();
}

std::size_t Pool::Impl::OpenConnections() const {
    std::size_t open = 0;
    for (const auto& shard : shards_) {
        const std::scoped_lock guard(shard->lock);
        open += shard->open;
    }
    return open;
}

Pool::Statistics Pool::Impl::Stats() const {
    Statistics stats{.errors = errors_.load(std::memory_order_relaxed),
                     .cancellations = cancellations_.load(std::memory_order_relaxed)};
    for (const auto& shard : shards_) {
        const std::scoped_lock guard(shard->lock);
        stats.open += shard->open;
        stats.idle += shard->idle.size();
        stats.waiters += shard->waiters.size();
    }
    return stats;
}

void Pool::Impl::CloseIdle() {
    std::vector<std::unique_ptr<Connection>> closing;
    for (auto& shard : shards_) {
        const std::scoped_lock guard(shard->lock);
        shard->open -= shard->idle.size();
        std::move(shard->idle.begin(), shard->idle.end(), std::back_inserter(closing));
        shard->idle.clear();
    }
    // `closing` is closed here, outside the locks.
}

void Pool::Impl::WakeFirstWaiterLocked(Shard& shard, std::unique_ptr<Connection> connection) {
    auto waiter = shard.waiters.front();
    shard.waiters.pop_front();
    if (connection) {
        waiter->connection = std::move(connection);
    } else {
        waiter->slot = true;
        ++shard.open;
    }
    asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
}

void Pool::Impl::Return(Shard& shard, std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> closing;
    {
        const std::scoped_lock guard(shard.lock);
        if (connection->Reusable()) {
            if (!shard.waiters.empty()) {
                WakeFirstWaiterLocked(shard, std::move(connection));
                return;
            }
            if (shard.idle.size() < shard.maxIdle) {
                shard.idle.push_back(std::move(connection));
                return;
            }
        }
        closing = std::move(connection);
        --shard.open;
        if (!shard.waiters.empty()) {
            WakeFirstWaiterLocked(shard, nullptr);
        }
    }
    // `closing` is closed here, outside the lock.
}

void Pool::Impl::ReleaseSlot(Shard& shard) {
    const std::scoped_lock guard(shard.lock);
    --shard.open;
    if (!shard.waiters.empty()) {
        WakeFirstWaiterLocked(shard, nullptr);  // let the next caller try for itself
    }
}

asio::awaitable<Result<Pool::Impl::Lease>> Pool::Impl::OpenNew(Shard& shard,
                                                               const async::CancelToken& cancel) {
    auto opened = co_await Connection::Open(conninfo_, Executors{shard.io, blocking_}, cancels_,
                                            cancel, prepareStatements_.load());
    if (!opened) {
        ReleaseSlot(shard);
        co_return opened.error();
    }
    co_return Lease(*this, shard, std::move(*opened));
}

Pool::Impl::Claim Pool::Impl::ClaimLocked(Shard& shard, std::unique_ptr<Connection>& candidate) {
    if (!shard.idle.empty()) {
        candidate = std::move(shard.idle.back());
        shard.idle.pop_back();
        return Claim::Idle;
    }
    if (shard.maxOpen == 0 || shard.open < shard.maxOpen) {
        ++shard.open;
        return Claim::Slot;
    }
    return Claim::Nothing;
}

asio::awaitable<Result<Pool::Impl::Lease>> Pool::Impl::Acquire(Shard& shard,
                                                               const async::CancelToken& cancel) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (cancel.Cancelled()) {
            co_return Canceled{};
        }
        std::unique_ptr<Connection> candidate;
        std::shared_ptr<Waiter> waiter;
        bool mayOpen = false;
        {
            const std::scoped_lock guard(shard.lock);
            const Claim claim = ClaimLocked(shard, candidate);
            mayOpen = claim == Claim::Slot;
            if (claim == Claim::Nothing) {
                waiter = std::make_shared<Waiter>(executor);
                shard.waiters.push_back(waiter);
            }
        }
        if (waiter) {
            const auto subscription = cancel.OnCancel(
                [waiter] { asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); }); });
            co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            const std::scoped_lock guard(shard.lock);
            if (waiter->connection) {
                candidate = std::move(waiter->connection);
            } else if (waiter->slot) {
                mayOpen = true;
            } else {
                std::erase(shard.waiters, waiter);  // woken by cancellation while still queued
            }
        }
        if (cancel.Cancelled()) {
            if (candidate) {
                Return(shard, std::move(candidate));
            } else if (mayOpen) {
                ReleaseSlot(shard);
            }
            co_return Canceled{};
        }
        if (mayOpen) {
            co_return co_await OpenNew(shard, cancel);
        }
        if (candidate) {
            if (candidate->StillOpen()) {
                co_return Lease(*this, shard, std::move(candidate));
            }
            Return(shard, std::move(candidate));  // not reusable: closed, and its slot passed on
        }
    }
}

Pool::Impl::Shard* Pool::Impl::ShardRunning(const asio::any_io_executor& executor) const {
    const auto* running = executor.target<asio::io_context::executor_type>();
    if (running == nullptr) {
        return nullptr;
    }
    for (const auto& shard : shards_) {
        if (shard->context == &running->context()) {
            return shard.get();
        }
    }
    return nullptr;
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::Run(async::CancelToken cancel, std::string_view sql,
                                                   Params params) {
    const bool cancellable = cancel.CanCancel();
    const async::CancelToken watched = cancel;
    Result<ResultPtr> result = Error{};
    if (Shard* here = ShardRunning(co_await asio::this_coro::executor)) {
        // The caller runs on the shard's only thread: every step and wake-up of the call is
        // serialised there already.
        result = co_await RunHere(*here, std::move(cancel), sql, std::move(params));
    } else {
        Shard& first = *shards_.front();
        auto there = RunHere(first, std::move(cancel), sql, std::move(params));
        result = co_await async::OnOwnStrand(first.io, std::move(there));
    }
    if (!result) {
        const bool cancelled =
            result.error().find<Canceled>() != nullptr || (cancellable && watched.Cancelled());
        (cancelled ? cancellations_ : errors_).fetch_add(1, std::memory_order_relaxed);
    }
    co_return result;
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::RunHere(Shard& shard, async::CancelToken cancel,
                                                       std::string_view sql, Params params) {
    auto lease = co_await Acquire(shard, cancel);
    if (!lease) {
        co_return lease.error();
    }
    co_return co_await (*lease)->Exec(sql, params, cancel);
}

namespace {

// Pipelined connections a shard starts before queueing reads on those it has: enough to keep
// the cores' worth of server processes busy, few enough that each rarely sleeps between
// statements (on two cores with 50 clients listing, three did best of one, two and three).
constexpr std::size_t kPipelinesPerShard = 3;
// Reads one pipelined connection holds in flight at most; past it, another connection is
// taken (waiting for one if need be).
constexpr std::size_t kPipelineDepth = 32;
// How long a drained pipelined connection waits for more reads before going back to the pool.
constexpr std::chrono::milliseconds kPipelineLinger{2};

}  // namespace

bool Pool::Impl::Lingers(Shard& shard) {
    const std::scoped_lock guard(shard.lock);
    return shard.waiters.empty();
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::Read(async::CancelToken cancel, std::string_view sql,
                                                    Params params) {
    return RunBatched(Carries::Reads, std::move(cancel), sql, std::move(params));
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::Write(async::CancelToken cancel,
                                                     std::string_view sql, Params params) {
    return RunBatched(Carries::Writes, std::move(cancel), sql, std::move(params));
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::RunBatched(Carries carries,
                                                          async::CancelToken cancel,
                                                          std::string_view sql, Params params) {
    if (prepareStatements_.load() && !cancel.CanCancel()) {
        if (Shard* here = ShardRunning(co_await asio::this_coro::executor)) {
            auto result = co_await RunPipelined(*here, carries, sql, std::move(params));
            if (!result) {
                errors_.fetch_add(1, std::memory_order_relaxed);
            }
            co_return result;
        }
    }
    co_return co_await Run(std::move(cancel), sql, std::move(params));
}

asio::awaitable<std::optional<Pool::Impl::Lease>> Pool::Impl::TakeOrOpen(Shard& shard) {
    std::unique_ptr<Connection> candidate;
    {
        const std::scoped_lock guard(shard.lock);
        if (ClaimLocked(shard, candidate) == Claim::Nothing) {
            co_return std::nullopt;
        }
    }
    if (candidate) {
        if (candidate->StillOpen()) {
            co_return Lease(*this, shard, std::move(candidate));
        }
        Return(shard, std::move(candidate));
        co_return std::nullopt;
    }
    auto opened = co_await OpenNew(shard, async::CancelToken::Background());
    if (!opened) {
        errors_.fetch_add(1, std::memory_order_relaxed);
        co_return std::nullopt;
    }
    co_return std::move(*opened);
}

std::shared_ptr<Pool::Impl::Pipeline> Pool::Impl::StartPipeline(Shard& shard, Carries carries,
                                                                Lease lease) {
    if (lease->EnterPipeline()) {
        lease->Abandon();
        return nullptr;  // the lease closes it
    }
    auto line = std::make_shared<Pipeline>(carries, std::move(lease));
    shard.Carrying(carries).lines.push_back(line);
    return line;
}

void Pool::Impl::RetirePipeline(Shard& shard, const std::shared_ptr<Pipeline>& line) {
    std::erase(shard.Carrying(line->carries).lines, line);
    if (!line->reading) {
        line->lease.reset();
    }
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::RunPipelined(Shard& shard, Carries carries,
                                                            std::string_view sql, Params params) {
    Pipelines& kind = shard.Carrying(carries);
    const auto leastBusy = [&kind]() -> std::shared_ptr<Pipeline> {
        std::shared_ptr<Pipeline> best;
        for (const auto& line : kind.lines) {
            const std::size_t load = line->waiting.size();
            if (load < kPipelineDepth && (!best || load < best->waiting.size())) {
                best = line;
            }
        }
        return best;
    };
    std::shared_ptr<Pipeline> line = leastBusy();
    if (!kind.lingerPays && std::chrono::steady_clock::now() - kind.lastDrained < kPipelineLinger) {
        kind.lingerPays = true;  // a drained connection waiting for this one would have had it
    }
    const bool roomForAnother = kind.lines.size() + kind.starting < kPipelinesPerShard;
    if (!line || (!line->waiting.empty() && roomForAnother)) {
        // Another connection: waited for only when there is no pipeline to join.
        ++kind.starting;
        std::optional<Lease> lease;
        Error failed;
        if (!line) {
            auto acquired = co_await Acquire(shard, async::CancelToken::Background());
            if (acquired) {
                lease.emplace(std::move(*acquired));
            } else {
                failed = acquired.error();
            }
        } else {
            lease = co_await TakeOrOpen(shard);
        }
        --kind.starting;
        if (failed) {
            co_return failed;
        }
        // What was chosen before waiting may have ended meanwhile.
        line = lease ? StartPipeline(shard, carries, std::move(*lease)) : nullptr;
        if (!line) {
            line = leastBusy();
        }
        if (!line) {
            co_return co_await RunHere(shard, async::CancelToken::Background(), sql,
                                       std::move(params));
        }
    }
    Connection& connection = **line->lease;
    if (Error refused = connection.QueuePipelined(sql, params)) {
        if (connection.Abandoned()) {
            RetirePipeline(shard, line);  // a running reader gives it back once drained
        }
        co_return refused;
    }
    auto pending = std::make_shared<PendingStatement>(co_await asio::this_coro::executor);
    pending->sql = sql;
    pending->params = &params;
    line->waiting.push_back(pending);
    SealSoon(shard, line);
    if (!line->reading) {
        line->reading = true;
        asio::co_spawn(shard.io, DrainPipeline(shard, line), asio::detached);
    }
    co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(*pending->outcome);
}

void Pool::Impl::SealSoon(Shard& shard, const std::shared_ptr<Pipeline>& line) {
    if (line->sealPosted) {
        return;
    }
    line->sealPosted = true;
    asio::post(shard.io, [line] {
        line->sealPosted = false;
        if (line->lease && !(**line->lease).Abandoned()) {
            // A failure breaks the connection, and its reader fails the reads waiting on it.
            static_cast<void>((**line->lease).SealPipelined());
        }
    });
}

void Pool::Impl::Requeue(Shard& shard, const std::shared_ptr<Pipeline>& line,
                         std::shared_ptr<PendingStatement> pending) {
    Connection& connection = **line->lease;
    if (Error refused = connection.QueuePipelined(pending->sql, *pending->params)) {
        pending->outcome.emplace(std::move(refused));
        pending->timer.cancel();
        return;
    }
    pending->outcome.reset();
    line->waiting.push_back(std::move(pending));
    SealSoon(shard, line);
}

asio::awaitable<void> Pool::Impl::DrainPipeline(Shard& shard, std::shared_ptr<Pipeline> line) {
    Connection& connection = **line->lease;
    Pipelines& kind = shard.Carrying(line->carries);
    const bool writes = line->carries == Carries::Writes;
    Error broken;
    try {
        for (;;) {
            if (connection.InFlight() == 0) {
                // Drained. Under load the statements of the next requests follow within a
                // moment: the connection waits for them a little, unless callers wait for a
                // connection or the last such wait saw none.
                kind.lastDrained = std::chrono::steady_clock::now();
                if (!kind.lingerPays || !Lingers(shard)) {
                    break;
                }
                auto came = co_await connection.AwaitPipelined(kind.lastDrained + kPipelineLinger);
                if (!came) {
                    broken = came.error();
                    break;
                }
                if (!*came && connection.InFlight() == 0) {
                    kind.lingerPays = false;
                    break;
                }
                continue;
            }
            auto next = connection.NextPipelined();
            if (!next) {
                broken = next.error();
                break;
            }
            if (!*next) {
                if (connection.InFlight() == 0) {
                    continue;
                }
                auto came = co_await connection.AwaitPipelined();
                if (!came) {
                    broken = came.error();
                    break;
                }
                continue;
            }
            Connection::Finished& finished = **next;
            if (finished.batchEnd) {
                // The batch's transaction is over; what of it still waits here committed.
                for (auto& pending : line->ran) {
                    pending->timer.cancel();
                }
                line->ran.clear();
                continue;
            }
            auto pending = std::move(line->waiting.front());
            line->waiting.pop_front();
            if (finished.skipped) {
                Requeue(shard, line, std::move(pending));  // it never ran
                continue;
            }
            pending->outcome.emplace(std::move(finished.outcome));
            if (!writes) {
                pending->timer.cancel();
                continue;
            }
            if (*pending->outcome) {
                line->ran.push_back(std::move(pending));
                continue;
            }
            if (!line->ran.empty()) {
                // Its failure undid the writes of its batch that ran before it, and may have
                // come from one of them (the same row written twice): those go out again as a
                // batch of their own, then this one at the head of the next, where an error of
                // its own shows again.
                for (auto& undone : line->ran) {
                    Requeue(shard, line, std::move(undone));
                }
                line->ran.clear();
                if (Error refused = connection.SealPipelined()) {
                    broken = std::move(refused);
                    line->waiting.push_back(std::move(pending));  // failed with the rest below
                    break;
                }
                Requeue(shard, line, std::move(pending));
                continue;
            }
            pending->timer.cancel();
        }
    } catch (const std::exception& fault) {
        broken = MakeError(std::string("database pipeline: ") + fault.what());
    }
    line->reading = false;
    std::erase(kind.lines, line);
    // Writes that ran without their batch's end coming back may or may not hold: they fail
    // with the connection, as a lone statement whose answer was lost does.
    for (auto& pending : line->ran) {
        pending->outcome.emplace(broken);
        pending->timer.cancel();
    }
    line->ran.clear();
    for (auto& pending : line->waiting) {
        pending->outcome.emplace(broken);
        pending->timer.cancel();
    }
    line->waiting.clear();
    if (broken) {
        connection.Abandon();
    } else {
        static_cast<void>(connection.LeavePipeline());  // a refusal marks it unusable
    }
    line->lease.reset();  // back to the pool, or closed
}

asio::awaitable<Error> Pool::Ping(async::CancelToken cancel) {
    auto result = co_await impl_->Run(std::move(cancel), {}, Params{});
    co_return result.error();
}

asio::awaitable<Error> Pool::Exec(async::CancelToken cancel, std::string_view sql, Params params) {
    auto result = co_await impl_->Run(std::move(cancel), sql, std::move(params));
    co_return result.error();
}

asio::awaitable<Result<Rows>> Pool::Query(async::CancelToken cancel, std::string_view sql,
                                          Params params) {
    co_return RowsOf(co_await impl_->Run(std::move(cancel), sql, std::move(params)));
}

}  // namespace talvora::pg
