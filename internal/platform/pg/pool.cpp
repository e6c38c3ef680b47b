/*
 * Hands out PostgreSQL connections from per-lane shards and runs single statements on them. A call
 * goes from Run to RunHere, on the caller's own lane or on a strand over the first shard; Acquire
 * then takes an idle connection, opens a new one or waits in the shard's queue, and the Lease
 * gives the connection back through Return once the statement ends. A shard's open count covers
 * idle, lent and still opening connections, and it changes under the shard's lock together with
 * the idle list and the waiter queue. SpreadOver has to finish before statements come from the
 * other lanes, because the shard list itself is read without a lock.
 */
#include "internal/platform/pg/pool.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "internal/platform/async/on_strand.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/pool_state.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

// Members initialise in declaration order, so blocking_ is already set when cancels_ is built from
// it. The first shard starts with a null context, so ShardRunning cannot match it and calls go
// through a strand until SpreadOver names its lane.
Pool::Impl::Impl(std::string conninfo, Executors executors)
    : conninfo_(std::move(conninfo)),
      blocking_(std::move(executors.blocking)),
      cancels_(std::make_shared<const CancelRequests>(blocking_)) {
    shards_.push_back(std::make_unique<Shard>(std::move(executors.io), nullptr));
}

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

// Defined here, where Impl is a complete type, because the header only declares it and unique_ptr
// needs the full type to delete it.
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

asio::awaitable<Result<Rows>> Pool::ReadInBatch(std::string_view sql, Params params) {
    co_return RowsOf(co_await impl_->ReadInBatch(std::nullopt, sql, std::move(params)));
}

asio::awaitable<Result<Rows>> Pool::ReadInBatch(std::int64_t key, std::string_view sql,
                                                Params params) {
    co_return RowsOf(co_await impl_->ReadInBatch(key, sql, std::move(params)));
}

asio::awaitable<Error> Pool::WriteInBatch(std::int64_t key, std::string_view sql, Params params) {
    auto result = co_await impl_->WriteInBatch(key, sql, std::move(params));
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
    // A limit of 10 over 4 shards gives 3, 3, 2, 2. A limit of 2 over 4 gives 1, 1, 0, 0 before
    // the floor below raises the zeros to 1, so the shares can add up to more than the limit.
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
        // An open limit of 0 means unlimited, so it must not enter the min, which would then allow
        // no idle connections.
        shard.maxIdle = shard.maxOpen != 0 ? std::min(idleShare, shard.maxOpen) : idleShare;
    }
}

// Lowering the open limit pulls the idle limit down with it: open 1 with idle 2 leaves idle 1, and
// raising the open limit later does not bring the 2 back. Connections already open are not closed
// here; ClaimLocked just grants no new slot while a shard is at or over its share.
void Pool::Impl::SetMaxOpenConns(std::size_t n) {
    maxOpen_ = n;
    if (maxOpen_ != 0 && maxIdle_ > maxOpen_) {
        maxIdle_ = maxOpen_;
    }
    // The shard locks are taken in list order, as in the other methods that hold several at once,
    // so two such calls cannot deadlock.
    std::vector<std::unique_lock<std::mutex>> guards;
    for (auto& shard : shards_) {
        guards.emplace_back(shard->lock);
    }
    ApplyLimits();
}

void Pool::Impl::SetMaxIdleConns(std::size_t n) {
    // Declared before the guards so that it is destroyed after them, even if an exception unwinds
    // the call.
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
            // Idle connections count as open, so dropping one also frees its place under the open
            // limit.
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
    // Null unless the pool's I/O executor is a plain io_context executor; a strand, for example,
    // gives null and is refused below.
    const auto* first = shards_.front()->io.target<asio::io_context::executor_type>();
    if (first == nullptr || &first->context() != lanes.front() || shards_.size() != 1) {
        throw std::logic_error(
            "pg::Pool::SpreadOver: the first lane must be the pool's own I/O context, once");
    }
    // From here on, calls made on this lane run in place instead of on a strand.
    shards_.front()->context = lanes.front();
    // The first lane already has its shard, which keeps the connections opened so far. New shards
    // start without an open limit until ApplyLimits gives them their share.
    for (asio::io_context* lane : lanes.subspan(1)) {
        shards_.push_back(std::make_unique<Shard>(lane->get_executor(), lane));
    }
    std::vector<std::unique_lock<std::mutex>> guards;
    for (auto& shard : shards_) {
        guards.emplace_back(shard->lock);
    }
    ApplyLimits();
}

// Shards are locked one after another, so the sum can mix slightly different moments while
// connections come and go.
std::size_t Pool::Impl::OpenConnections() const {
    std::size_t open = 0;
    for (const auto& shard : shards_) {
        const std::scoped_lock guard(shard->lock);
        open += shard->open;
    }
    return open;
}

Pool::Statistics Pool::Impl::Stats() const {
    // Relaxed loads are enough because the counters are plain tallies and no other data is
    // published through them.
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
        // The size has to be read before the list is cleared. No waiter needs waking for the freed
        // places: Acquire queues only when nothing is idle, and Return keeps a connection idle
        // only when nobody waits.
        shard->open -= shard->idle.size();
        std::move(shard->idle.begin(), shard->idle.end(), std::back_inserter(closing));
        shard->idle.clear();
    }
    // `closing` is closed here, outside the locks.
}

// The queue must not be empty; callers check this under the same lock. A handed-over connection
// stays counted in open, while a bare slot is counted here on the waiter's behalf, before it runs,
// so that no other caller can take the place meanwhile.
void Pool::Impl::WakeFirstWaiterLocked(Shard& shard, std::unique_ptr<Connection> connection) {
    auto waiter = shard.waiters.front();
    shard.waiters.pop_front();
    if (connection) {
        waiter->connection = std::move(connection);
    } else {
        waiter->slot = true;
        ++shard.open;
    }
    Waiter::WakeSoon(waiter);
}

// Waiters come before the idle list, so a returned connection cannot be taken by a later caller
// ahead of those queued. A connection that is not reusable, or that finds the idle list full, is
// closed.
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
        // With a limit of 5 and 5 open, a broken connection brings the count to 4, and handing its
        // slot to a waiter brings it back to 5.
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

// The caller must already hold a slot counted in open. On success the slot passes to the Lease
// with the connection; on failure it is released, or the shard would lose that place for good.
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
        // The most recently returned connection is taken first, and open stays as it is because
        // idle ones are counted already.
        candidate = std::move(shard.idle.back());
        shard.idle.pop_back();
        return Claim::Idle;
    }
    if (shard.maxOpen == 0 || shard.open < shard.maxOpen) {
        // The place is reserved before the connection exists. With a limit of 2 and 1 open, the
        // first caller raises the count to 2 and the next gets Nothing, even while the first is
        // still connecting.
        ++shard.open;
        return Claim::Slot;
    }
    return Claim::Nothing;
}

// Loops until it has a lease, an error from opening, or a cancellation. A dead idle connection
// only costs another round.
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
            // Claiming and queueing happen under one lock. Otherwise a connection returned in
            // between would find no waiter and go idle while this caller slept.
            const std::scoped_lock guard(shard.lock);
            const Claim claim = ClaimLocked(shard, candidate);
            mayOpen = claim == Claim::Slot;
            if (claim == Claim::Nothing) {
                waiter = std::make_shared<Waiter>(executor);
                shard.waiters.push_back(waiter);
            }
        }
        if (waiter) {
            const auto subscription = cancel.OnCancel([waiter] { Waiter::WakeSoon(waiter); });
            co_await waiter->wakeup.Wait();
            // A hand-over and a cancellation can both arrive, so what was handed over is looked
            // for first, whichever of them caused the wake-up.
            const std::scoped_lock guard(shard.lock);
            if (waiter->connection) {
                candidate = std::move(waiter->connection);
            } else if (waiter->slot) {
                mayOpen = true;
            } else {
                std::erase(shard.waiters, waiter);  // woken by cancellation while still queued
            }
        }
        // A cancelled caller may already own a connection or a slot by now; it must be given back,
        // or it would stay counted in open with nobody using it.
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
    // Null when the caller runs on a strand or another kind of executor, even one over a lane's
    // context, so such calls take the strand path in Run.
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

Pool::Impl::Shard* Pool::Impl::ShardOfKey(std::int64_t key) const {
    if (shards_.front()->context == nullptr) {
        return nullptr;  // not spread over lanes: no thread of its own to queue on
    }
    // Keys are patients' ids, spread evenly by their low digits already.
    const auto index = static_cast<std::uint64_t>(key) % shards_.size();
    return shards_[index].get();
}

// A failure counts once: as a cancellation if the caller's token was cancelled or the error is
// Canceled, else as an error. A statement that succeeded despite a late cancellation is not
// counted.
void Pool::Impl::CountFailure(const Result<ResultPtr>& result, bool cancelled) {
    if (result) {
        return;
    }
    cancelled = cancelled || result.error().find<Canceled>() != nullptr;
    (cancelled ? cancellations_ : errors_).fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::Run(async::CancelToken cancel, std::string_view sql,
                                                   Params params) {
    const bool cancellable = cancel.CanCancel();
    // Copied because cancel is moved into RunHere, and the token is asked again once the statement
    // has ended.
    const async::CancelToken watched = cancel;
    Result<ResultPtr> result = Error{};
    if (Shard* here = ShardRunning(co_await asio::this_coro::executor)) {
        // The caller runs on the shard's only thread: every step and wake-up of the call is
        // serialised there already.
        result = co_await RunHere(*here, std::move(cancel), sql, std::move(params));
    } else {
        Shard& first = *shards_.front();
        // Calling RunHere only creates the coroutine; its body starts when awaited, and so runs
        // wholly on the strand.
        auto there = RunHere(first, std::move(cancel), sql, std::move(params));
        result = co_await async::OnOwnStrand(first.io, std::move(there));
    }
    CountFailure(result, cancellable && watched.Cancelled());
    co_return result;
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::RunHere(Shard& shard, async::CancelToken cancel,
                                                       std::string_view sql, Params params) {
    auto lease = co_await Acquire(shard, cancel);
    if (!lease) {
        co_return lease.error();
    }
    // The lease, sql and params live in this coroutine's frame until Exec has finished; the
    // connection goes back to the shard only then.
    co_return co_await (*lease)->Exec(sql, params, cancel);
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
