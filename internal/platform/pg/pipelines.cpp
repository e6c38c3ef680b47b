// Statements queued behind each other on a lane's pipelined connections: reads, each final as
// its result comes, and writes, which share their batch's transaction and commit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/async/on_strand.hpp"
#include "internal/platform/async/yield.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool_state.hpp"

namespace talvora::pg {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Pipelined connections a shard starts before queueing statements on those it has: enough to
// keep the cores' worth of server processes busy, few enough that each rarely sleeps between
// statements (on two cores with 50 clients listing, three did best of one, two and three).
constexpr std::size_t kPipelinesPerShard = 3;
// Statements one pipelined connection holds in flight at most; past it, another connection is
// taken (waiting for one if need be).
constexpr std::size_t kPipelineDepth = 32;
// How long a drained pipelined connection waits for more statements before going back.
constexpr std::chrono::milliseconds kPipelineLinger{2};
// A pipelined connection whose oldest statement has been under way longer than this takes no
// more: whatever joined it would wait as long as a slow listing or a lock does. A listing or a
// booking's write takes well under a millisecond on the server.
constexpr std::chrono::milliseconds kQuickStatement{5};
// A write the server chose as a deadlock's victim runs again once, at the head of a batch.
constexpr int kDeadlockRetries = 1;
// A read of a key that took this long at the head of its connection marks the key slow, and
// the key's reads keep off the pipelines for a while (a patient holding 200,000 appointments
// lists in over a second; a short listing stays far below this on a busy machine).
constexpr std::chrono::milliseconds kSlowRead{50};
constexpr std::chrono::seconds kSlowReadMemory{60};
constexpr std::size_t kSlowReadKeys = 4096;
// Results a pipelined connection's reader hands out before it lets its thread run other work.
constexpr std::size_t kResultsBetweenPauses = 4 * kPipelineDepth;

bool IsDeadlockVictim(const Result<ResultPtr>& outcome) {
    if (outcome) {
        return false;
    }
    const auto* server = outcome.error().as<ServerError>();
    return server != nullptr && server->sqlstate == kDeadlockDetected;
}

}  // namespace

// A pipelined statement waiting for its outcome: the pipeline's reader wakes it once the
// outcome is in place, on the same thread.
struct Pool::Impl::PendingStatement {
    explicit PendingStatement(const asio::any_io_executor& executor) : wakeup(executor) {}
    async::Wakeup wakeup;
    std::optional<Result<ResultPtr>> outcome;
    // The statement, kept in the waiting caller's frame, to send again should its batch fail
    // before it ran (or, a write, before its batch committed).
    std::string_view sql;
    const Params* params = nullptr;
    std::optional<std::int64_t> key;  // what it reads or writes (see ReadInBatch, WriteInBatch)
    int retries = 0;                  // runs again as a deadlock's victim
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
    // Since when the oldest statement still waiting has been the one the server works on.
    Clock::time_point headSince;
    // Writes of each key queued here and not yet answered.
    std::unordered_map<std::int64_t, std::size_t> keys;
    bool reading = false;
    bool sealPosted = false;  // the batch is sealed once the handlers queued now have run

    [[nodiscard]] bool Quick(Clock::time_point now) const {
        return waiting.empty() || now - headSince < kQuickStatement;
    }
    void Push(std::shared_ptr<PendingStatement> pending) {
        if (waiting.empty()) {
            headSince = Clock::now();
        }
        waiting.push_back(std::move(pending));
    }
    std::shared_ptr<PendingStatement> PopHead() {
        auto head = std::move(waiting.front());
        waiting.pop_front();
        headSince = Clock::now();
        return head;
    }
};

bool Pool::Impl::Lingers(Shard& shard) {
    const std::scoped_lock guard(shard.lock);
    return shard.waiters.empty();
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::ReadInBatch(std::optional<std::int64_t> key,
                                                           std::string_view sql, Params params) {
    if (prepareStatements_.load()) {
        if (Shard* here = ShardRunning(co_await asio::this_coro::executor)) {
            auto& slow = here->Carrying(Carries::Reads).slowReads;
            const auto known = key ? slow.find(*key) : slow.end();
            if (known != slow.end()) {
                if (Clock::now() - known->second < kSlowReadMemory) {
                    co_return co_await Run(async::CancelToken::Background(), sql,
                                           std::move(params));
                }
                slow.erase(known);
            }
            auto result = co_await RunPipelined(*here, Carries::Reads, key, sql, std::move(params));
            CountFailure(result, false);
            co_return result;
        }
    }
    co_return co_await Run(async::CancelToken::Background(), sql, std::move(params));
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::WriteInBatch(std::int64_t key, std::string_view sql,
                                                            Params params) {
    Shard* owner = prepareStatements_.load() ? ShardOfKey(key) : nullptr;
    if (owner == nullptr) {
        co_return co_await Run(async::CancelToken::Background(), sql, std::move(params));
    }
    // Every write of one key goes through one lane, and there through one connection while any
    // of them is in flight (see ChooseLine): the writes of one patient never wait on each
    // other's uncommitted rows from two transactions, so two batches cannot deadlock.
    Result<ResultPtr> result = Error{};
    if (ShardRunning(co_await asio::this_coro::executor) == owner) {
        result = co_await RunPipelined(*owner, Carries::Writes, key, sql, std::move(params));
    } else {
        auto there = RunPipelined(*owner, Carries::Writes, key, sql, std::move(params));
        result = co_await async::RunOn(owner->io, std::move(there));
    }
    CountFailure(result, false);
    co_return result;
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
    if (lease->EnterPipeline().failed()) {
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

std::shared_ptr<Pool::Impl::Pipeline> Pool::Impl::ChooseLine(Pipelines& kind,
                                                             std::optional<std::int64_t> key,
                                                             Clock::time_point now) {
    if (key) {
        for (const auto& line : kind.lines) {
            if (line->keys.contains(*key)) {
                return line;
            }
        }
    }
    std::shared_ptr<Pipeline> best;
    for (const auto& line : kind.lines) {
        const std::size_t load = line->waiting.size();
        // A connection that answered as read-only takes no more: it closes once drained.
        if (load < kPipelineDepth && line->Quick(now) && !(**line->lease).Closing() &&
            (!best || load < best->waiting.size())) {
            best = line;
        }
    }
    return best;
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::RunPipelined(Shard& shard, Carries carries,
                                                            std::optional<std::int64_t> key,
                                                            std::string_view sql, Params params) {
    const auto executor = co_await asio::this_coro::executor;
    Pipelines& kind = shard.Carrying(carries);
    if (!kind.lingerPays && Clock::now() - kind.lastDrained < kPipelineLinger) {
        kind.lingerPays = true;  // a drained connection waiting for this one would have had it
    }
    std::shared_ptr<Pipeline> line = ChooseLine(kind, key, Clock::now());
    const bool joinsItsKey = line && key && line->keys.contains(*key);
    const bool roomForAnother = kind.lines.size() + kind.starting < kPipelinesPerShard;
    if (!joinsItsKey && (!line || (!line->waiting.empty() && roomForAnother))) {
        // Another connection: waited for only when there is nothing quick to join.
        ++kind.starting;
        std::optional<Lease> lease = co_await TakeOrOpen(shard);
        Error failed;
        if (!lease && !line) {
            auto acquired = co_await Acquire(shard, async::CancelToken::Background());
            if (acquired) {
                lease.emplace(std::move(*acquired));
            } else {
                failed = acquired.error();
            }
        }
        --kind.starting;
        if (failed.failed()) {
            co_return failed;
        }
        auto fresh = lease ? StartPipeline(shard, carries, std::move(*lease)) : nullptr;
        // Chosen anew and at once before queueing: what was chosen before waiting may have
        // ended meanwhile, and another write of the key may have gone out meanwhile.
        line = ChooseLine(kind, key, Clock::now());
        if (fresh && fresh != line && fresh->waiting.empty() && !fresh->reading) {
            RetirePipeline(shard, fresh);
        }
        if (!line) {
            co_return co_await RunHere(shard, async::CancelToken::Background(), sql,
                                       std::move(params));
        }
    }
    Connection& connection = **line->lease;
    if (Error refused = connection.QueuePipelined(sql, params); refused.failed()) {
        if (connection.Abandoned()) {
            RetirePipeline(shard, line);  // a running reader gives it back once drained
        }
        co_return refused;
    }
    auto pending = std::make_shared<PendingStatement>(executor);
    pending->sql = sql;
    pending->params = &params;
    pending->key = key;
    if (key && carries == Carries::Writes) {
        ++line->keys[*key];
    }
    line->Push(pending);
    SealSoon(shard, line);
    if (!line->reading) {
        line->reading = true;
        asio::co_spawn(shard.io, DrainPipeline(shard, line), asio::detached);
    }
    co_await pending->wakeup.Wait();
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
            // A failure breaks the connection, and its reader fails the statements waiting on it.
            static_cast<void>((**line->lease).SealPipelined());
        }
    });
}

void Pool::Impl::Deliver(Pipeline& line, const std::shared_ptr<PendingStatement>& pending,
                         Result<ResultPtr> outcome) {
    pending->outcome.emplace(std::move(outcome));
    Release(line, pending);
}

void Pool::Impl::Release(Pipeline& line, const std::shared_ptr<PendingStatement>& pending) {
    if (pending->key && line.carries == Carries::Writes) {
        const auto held = line.keys.find(*pending->key);
        if (held != line.keys.end() && --held->second == 0) {
            line.keys.erase(held);
        }
    }
    pending->wakeup.Wake();
}

void Pool::Impl::Requeue(Shard& shard, const std::shared_ptr<Pipeline>& line,
                         std::shared_ptr<PendingStatement> pending) {
    Connection& connection = **line->lease;
    if (Error refused = connection.QueuePipelined(pending->sql, *pending->params);
        refused.failed()) {
        Deliver(*line, pending, std::move(refused));
        return;
    }
    pending->outcome.reset();
    line->Push(std::move(pending));
    SealSoon(shard, line);
}

asio::awaitable<void> Pool::Impl::DrainPipeline(Shard& shard, std::shared_ptr<Pipeline> line) {
    Connection& connection = **line->lease;
    Pipelines& kind = shard.Carrying(line->carries);
    const bool writes = line->carries == Carries::Writes;
    Error broken;
    // Results handled since the drain last let the thread go: it pauses after a run of them, so
    // the seals and statements queued meanwhile go out and no run of results holds the lane.
    std::size_t handled = 0;
    try {
        for (;;) {
            if (++handled > kResultsBetweenPauses) {
                handled = 0;
                co_await async::Yield();
                continue;
            }
            if (connection.InFlight() == 0) {
                // Drained. Under load the statements of the next requests follow within a
                // moment: the connection waits for them a little, unless callers wait for a
                // connection or the last such wait saw none.
                kind.lastDrained = Clock::now();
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
                handled = 0;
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
                for (const auto& pending : line->ran) {
                    Release(*line, pending);
                }
                line->ran.clear();
                continue;
            }
            const auto headFor = Clock::now() - line->headSince;
            auto pending = line->PopHead();
            if (!writes && pending->key && headFor >= kSlowRead && !finished.skipped) {
                if (kind.slowReads.size() >= kSlowReadKeys) {
                    kind.slowReads.clear();
                }
                kind.slowReads[*pending->key] = Clock::now();
            }
            if (finished.skipped) {
                Requeue(shard, line, std::move(pending));  // it never ran
                continue;
            }
            if (!writes) {
                Deliver(*line, pending, std::move(finished.outcome));
                continue;
            }
            if (finished.outcome) {
                pending->outcome.emplace(std::move(finished.outcome));
                line->ran.push_back(std::move(pending));
                continue;
            }
            // A failed write. Its failure undid the writes of its batch that ran before it, and
            // may have come from one of them (the same row written twice): those go out again
            // as a batch of their own, then this one at the head of the next, where an error of
            // its own shows again. A deadlock's victim runs again once the same way.
            const bool victim =
                IsDeadlockVictim(finished.outcome) && pending->retries < kDeadlockRetries;
            if (line->ran.empty() && !victim) {
                Deliver(*line, pending, std::move(finished.outcome));
                continue;
            }
            if (victim) {
                ++pending->retries;
            }
            if (!line->ran.empty()) {
                // Each undone write runs again in a batch of its own, where nothing but its own
                // error can undo it: batches that kept failing (under a statement time-out, say)
                // could otherwise undo and send it again without end. What others queued this
                // turn is sealed first, apart.
                Error refused = connection.SealPipelined();
                for (auto& undone : line->ran) {
                    if (refused.failed()) {
                        line->waiting.push_back(std::move(undone));  // failed with the rest below
                        continue;
                    }
                    Requeue(shard, line, std::move(undone));
                    refused = connection.SealPipelined();
                }
                line->ran.clear();
                if (refused.failed()) {
                    broken = std::move(refused);
                    line->waiting.push_back(std::move(pending));  // failed with the rest below
                    break;
                }
            }
            Requeue(shard, line, std::move(pending));
        }
    } catch (const std::exception& fault) {
        broken = MakeError(std::string("database pipeline: ") + fault.what());
    }
    line->reading = false;
    std::erase(kind.lines, line);
    // Writes that ran without their batch's end coming back may or may not hold: they fail
    // with the connection, as a lone statement whose answer was lost does.
    for (const auto& pending : line->ran) {
        Deliver(*line, pending, broken);
    }
    line->ran.clear();
    for (const auto& pending : line->waiting) {
        Deliver(*line, pending, broken);
    }
    line->waiting.clear();
    if (broken.failed()) {
        connection.Abandon();
    } else {
        static_cast<void>(connection.LeavePipeline());  // a refusal marks it unusable
    }
    line->lease.reset();  // back to the pool, or closed
}

}  // namespace talvora::pg
