// Reads and writes that queue behind each other on a lane's busy connections, against a real
// PostgreSQL: each caller gets its own rows, a failing read fails alone, the writes of one turn
// share one commit and a failing write undoes none of the others, a broken connection fails
// only the statements on it, and what may not be queued still waits for a connection of its own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/infrastructure/database/postgres.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/pg/cancel_requests.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Lane;
using test::PollUntil;

// The one value a read gives, or its error's text.
struct Outcome {
    std::int64_t value = 0;
    std::string error;
    std::string sqlstate;
};

// A batched read, or with a token that can cancel, a statement of its own.
asio::awaitable<Outcome> ReadOne(Pool& pool, std::string_view sql, Params params,
                                 async::CancelToken token = {}) {
    Result<Rows> rows = Error{};
    if (token.CanCancel()) {
        rows = co_await pool.Query(std::move(token), sql, std::move(params));
    } else {
        rows = co_await pool.ReadInBatch(sql, std::move(params));
    }
    if (!rows) {
        const auto* server = rows.error().as<ServerError>();
        co_return Outcome{.value = 0,
                          .error = rows.error().message(),
                          .sqlstate = server != nullptr ? server->sqlstate : std::string{}};
    }
    if (rows->Count() != 1) {
        co_return Outcome{
            .value = 0, .error = "rows: " + std::to_string(rows->Count()), .sqlstate = {}};
    }
    Outcome outcome;
    if (Error error = rows->Scan(0, outcome.value); error.failed()) {
        outcome.error = error.message();
    }
    co_return outcome;
}

// The error a write gives: its server's SQLSTATE, or its message when it has none; empty when
// it held.
// The text is the coroutine's own: the pool keeps only a view of it while the write waits.
asio::awaitable<std::string> WriteOne(Pool& pool, std::string sql, Params params,
                                      std::int64_t key = 1) {
    const Error error = co_await pool.WriteInBatch(key, sql, std::move(params));
    if (error.ok()) {
        co_return std::string{};
    }
    const auto* server = error.as<ServerError>();
    co_return server != nullptr ? server->sqlstate : error.message();
}

// A write on a statement of its own, never queued: as WriteOne.
asio::awaitable<std::string> WriteAlone(Pool& pool, std::string sql, Params params) {
    const Error error = co_await pool.Exec({}, sql, std::move(params));
    if (error.ok()) {
        co_return std::string{};
    }
    const auto* server = error.as<ServerError>();
    co_return server != nullptr ? server->sqlstate : error.message();
}

// Sessions of the test's database that start from now on may not write (as on a standby, or a
// primary set read-only), until the guard ends or Allow() is called. Sessions already open
// keep what they started with.
class ReadOnlyNewSessions {
  public:
    explicit ReadOnlyNewSessions(const std::string& conninfo) : side_(conninfo) {
        Set("SET default_transaction_read_only = on");
    }
    ReadOnlyNewSessions(const ReadOnlyNewSessions&) = delete;
    ReadOnlyNewSessions& operator=(const ReadOnlyNewSessions&) = delete;
    ReadOnlyNewSessions(ReadOnlyNewSessions&&) = delete;
    ReadOnlyNewSessions& operator=(ReadOnlyNewSessions&&) = delete;
    ~ReadOnlyNewSessions() {
        try {
            Allow();
        } catch (const std::exception& failed) {
            ADD_FAILURE() << "the database stays read-only for new sessions: " << failed.what();
        }
    }

    void Allow() { Set("RESET default_transaction_read_only"); }

  private:
    void Set(const std::string& change) {
        side_.Exec("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I " + change +
                   "', current_database()); END $$");
    }

    test::SideConnection side_;
};

class PipelinedStatementsTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        pool_ = std::make_unique<Pool>(database::ConnectionString(Db().Settings()),
                                       Executors{lane_.io.get_executor(), runner_.Workers()});
        pool_->SetMaxOpenConns(1);
        pool_->SetMaxIdleConns(1);
        std::vector<asio::io_context*> lanes{&lane_.io};
        pool_->SpreadOver(lanes);
        // The connection is open and idle before the reads come, as under a running service: a
        // read finding none waits for one to be opened, and so would those behind it.
        auto warm = asio::co_spawn(lane_.io, ReadOne(*pool_, "SELECT 1::bigint", Params()),
                                   asio::use_future);
        ASSERT_EQ(warm.get().error, "");
    }

    void TearDown() override {
        if (pool_) {
            // A drained pipelined connection lingers a moment for more reads before going back;
            // the pool may go only once nothing on the lane holds one of its connections.
            EXPECT_TRUE(PollUntil([&] { return pool_->Stats().idle == pool_->OpenConnections(); }));
            pool_->CloseIdle();
        }
    }

    // Replaces the pool by one of `maxOpen` connections whose sessions start with `options`
    // (server settings, as PGOPTIONS takes them), warmed as SetUp's is.
    void UsePool(const std::string& options, std::size_t maxOpen) {
        ASSERT_TRUE(PollUntil([&] { return pool_->Stats().idle == pool_->OpenConnections(); }));
        pool_->CloseIdle();
        std::string conninfo = database::ConnectionString(Db().Settings());
        if (!options.empty()) {
            conninfo += " options='" + options + "'";
        }
        pool_ =
            std::make_unique<Pool>(conninfo, Executors{lane_.io.get_executor(), runner_.Workers()});
        pool_->SetMaxOpenConns(maxOpen);
        pool_->SetMaxIdleConns(maxOpen);
        std::vector<asio::io_context*> lanes{&lane_.io};
        pool_->SpreadOver(lanes);
        auto warm = asio::co_spawn(lane_.io, ReadOne(*pool_, "SELECT 1::bigint", Params()),
                                   asio::use_future);
        ASSERT_EQ(warm.get().error, "");
    }

    // Sessions of this database, other than the asking one, in the middle of a statement or of
    // a batch whose end has not come: none may be left so once the callers have their answers.
    static std::int64_t ActiveSessions(test::SideConnection& side) {
        return side.Int(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND state = 'active'");
    }

    // Starts `count` reads of `sql` in one turn of the lane's loop, read i bound to `param(i)`:
    // started one by one from this thread, a slow machine lets the first wait long enough to
    // count as slow, and the rest would rightly not join it.
    template <typename F>
    std::vector<std::future<Outcome>> StartReads(int count, std::string_view sql, F param,
                                                 async::CancelToken token = {}) {
        std::promise<std::vector<std::future<Outcome>>> started;
        asio::post(lane_.io, [&] {
            std::vector<std::future<Outcome>> reads;
            for (int i = 0; i < count; ++i) {
                reads.push_back(asio::co_spawn(
                    lane_.io, ReadOne(*pool_, sql, Params(param(i)), token), asio::use_future));
            }
            started.set_value(std::move(reads));
        });
        return started.get_future().get();
    }

    // An empty table `written` (key k, value v, never negative).
    void ResetWrittenTable() {
        test::SideConnection side(Db().ConnInfo());
        side.Exec(
            "CREATE TABLE IF NOT EXISTS written (k integer PRIMARY KEY, v integer NOT NULL "
            "CHECK (v >= 0))");
        side.Exec("TRUNCATE written");
    }

    struct Write {
        std::int32_t key = 0;
        std::int32_t value = 0;
        std::string_view sql = "INSERT INTO written (k, v) VALUES ($1, $2)";
        std::int64_t lane = 1;  // the write's key in the pool, not the table's
    };
    // Starts the writes in one turn of the lane's loop, so they go out as one batch.
    std::vector<std::future<std::string>> StartWrites(const std::vector<Write>& writes) {
        std::promise<std::vector<std::future<std::string>>> started;
        asio::post(lane_.io, [&] {
            std::vector<std::future<std::string>> futures;
            for (const Write& write : writes) {
                futures.push_back(asio::co_spawn(
                    lane_.io,
                    WriteOne(*pool_, std::string(write.sql),
                             Params(std::int64_t{write.key}, std::int64_t{write.value}),
                             write.lane),
                    asio::use_future));
            }
            started.set_value(std::move(futures));
        });
        return started.get_future().get();
    }

    test::AsyncRunner runner_;  // its worker pool opens the connections
    Lane lane_;
    std::unique_ptr<Pool> pool_;
};

TEST_F(PipelinedStatementsTest, ReadsQueuedOnOneBusyConnectionEachGetTheirOwnRows) {
    test::SideConnection side(Db().ConnInfo());
    const auto patients = side.Int("SELECT count(*) FROM patient");
    test::TableLock lock(Db().ConnInfo(), "patient");
    const std::string sql = "SELECT count(*) + $1::bigint FROM patient /* own-rows */";
    auto reads = StartReads(30, sql, [](int i) { return std::int64_t{1000} + i; });
    ASSERT_TRUE(PollUntil([&] { return side.Running("own-rows") == 1; }));
    // They went out behind the first on the pool's only connection. Those started after the
    // first had waited a few milliseconds (a slow build on a busy machine gets there) rightly
    // wait for a connection of their own instead, so only "not all of them waited" holds on
    // every machine.
    EXPECT_LT(pool_->Stats().waiters, 29U);
    EXPECT_EQ(pool_->OpenConnections(), 1U);

    lock.Release();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Outcome outcome = reads[i].get();
        ASSERT_EQ(outcome.error, "") << "read " << i;
        EXPECT_EQ(outcome.value, patients + 1000 + static_cast<std::int64_t>(i))
            << "read " << i << " got another's rows";
    }
    // The connection went back to the pool as an ordinary one.
    ASSERT_TRUE(PollUntil([&] { return pool_->Stats().idle == 1; }));
    auto after =
        asio::co_spawn(lane_.io, ReadOne(*pool_, "SELECT 7::bigint", Params()), asio::use_future);
    EXPECT_EQ(after.get().value, 7);
}

TEST_F(PipelinedStatementsTest, AFailingReadFailsAloneAndTheOthersOfItsBatchStillRun) {
    test::SideConnection side(Db().ConnInfo());
    test::TableLock lock(Db().ConnInfo(), "patient");
    // Read 3 divides by zero; the server skips what follows it in the same batch, and those
    // are sent again.
    const std::string sql = "SELECT count(*) * 0 + 60 / $1::bigint FROM patient /* one-fails */";
    const std::vector<std::int64_t> divisors{1, 2, 3, 0, 4, 5, 6, 0, 10};
    auto reads = StartReads(static_cast<int>(divisors.size()), sql,
                            [&](int i) { return divisors[static_cast<std::size_t>(i)]; });
    ASSERT_TRUE(PollUntil([&] { return side.Running("one-fails") == 1; }));
    lock.Release();
    for (std::size_t i = 0; i < divisors.size(); ++i) {
        const Outcome outcome = reads[i].get();
        if (divisors[i] == 0) {
            EXPECT_EQ(outcome.sqlstate, "22012") << "read " << i << ": " << outcome.error;
        } else {
            ASSERT_EQ(outcome.error, "") << "read " << i;
            EXPECT_EQ(outcome.value, 60 / divisors[i]) << "read " << i;
        }
    }
    EXPECT_EQ(pool_->Stats().errors, 2U);
    ASSERT_TRUE(PollUntil([&] { return pool_->Stats().idle == 1; }));
}

TEST_F(PipelinedStatementsTest, AConnectionLostUnderQueuedReadsFailsThemAndTheNextReadReconnects) {
    test::SideConnection side(Db().ConnInfo());
    const auto patients = side.Int("SELECT count(*) FROM patient");
    test::TableLock lock(Db().ConnInfo(), "patient");
    const std::string sql = "SELECT count(*) + $1::bigint FROM patient /* lost-link */";
    auto reads = StartReads(10, sql, [](int i) { return std::int64_t{i}; });
    ASSERT_TRUE(PollUntil([&] { return side.Running("lost-link") == 1; }));
    side.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND position('lost-link' in query) > 0");
    // The reads queued on the lost connection fail with it. On a slow machine those started
    // after the first had waited a few milliseconds waited for a connection of their own
    // instead; they run once the lock is gone, each with its own rows.
    ASSERT_EQ(reads[0].wait_for(20s), std::future_status::ready) << "the lost read still waits";
    EXPECT_NE(reads[0].get().error, "");
    lock.Release();
    bool allLost = true;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        ASSERT_EQ(reads[i].wait_for(20s), std::future_status::ready) << "read " << i;
        const Outcome outcome = reads[i].get();
        if (outcome.error.empty()) {
            allLost = false;
            EXPECT_EQ(outcome.value, patients + static_cast<std::int64_t>(i)) << "read " << i;
        }
    }
    // The lost connection is closed, not lent again; a connection opened for the reads that
    // waited stays, idle.
    if (allLost) {
        ASSERT_TRUE(PollUntil([&] { return pool_->OpenConnections() == 0; }));
    } else {
        ASSERT_TRUE(PollUntil([&] { return pool_->Stats().idle == pool_->OpenConnections(); }));
    }
    auto after =
        asio::co_spawn(lane_.io, ReadOne(*pool_, "SELECT 8::bigint", Params()), asio::use_future);
    const Outcome outcome = after.get();
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.value, 8);
}

// A statement of its own (what a repository asks for under a request's context, whose
// cancellation would hit whatever else runs on a shared connection) and a batched read with
// statements unprepared (a pooler in transaction mode cannot carry a batch) each wait for a
// connection of their own.
TEST_F(PipelinedStatementsTest, ReadsThatMayNotBeQueuedWaitForAConnectionOfTheirOwn) {
    struct Case {
        std::string name;
        bool prepared;
        bool cancellable;
    };
    const std::vector<Case> cases{{"cancellable", true, true}, {"unprepared", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool_->UsePreparedStatements(c.prepared);
        test::SideConnection side(Db().ConnInfo());
        test::TableLock lock(Db().ConnInfo(), "patient");
        const std::string sql = "SELECT count(*) + $1::bigint FROM patient /* own-conn */";
        async::CancelSource source;
        auto reads = StartReads(
            5, sql, [](int i) { return std::int64_t{i}; },
            c.cancellable ? source.Token() : async::CancelToken{});
        ASSERT_TRUE(PollUntil([&] { return side.Running("own-conn") == 1; }));
        EXPECT_TRUE(PollUntil([&] { return pool_->Stats().waiters == 4; }))
            << "waiters: " << pool_->Stats().waiters;
        lock.Release();
        for (auto& read : reads) {
            EXPECT_EQ(read.get().error, "");
        }
    }
}

TEST_F(PipelinedStatementsTest, WritesOfOneTurnShareOneCommitAndEachHolds) {
    ResetWrittenTable();
    std::vector<Write> rows;
    for (std::int32_t k = 1; k <= 12; ++k) {
        rows.push_back({.key = k, .value = k * 10});
    }
    auto writes = StartWrites(rows);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].get(), "") << "write " << i;
    }
    test::SideConnection side(Db().ConnInfo());
    EXPECT_EQ(side.Int("SELECT count(*) FROM written WHERE v = k * 10"), 12);
    // One transaction wrote them all.
    EXPECT_EQ(side.Int("SELECT count(DISTINCT xmin::text) FROM written"), 1);
    ASSERT_TRUE(PollUntil([&] { return pool_->Stats().idle == 1; }));
}

TEST_F(PipelinedStatementsTest, AFailingWriteFailsAloneAndUndoesNoneOfTheOthers) {
    // Key 3 breaks the table's check; the second key 2 collides with the first one of the same
    // batch, which must hold, so that one's error is the collision and not a rolled-back win.
    ResetWrittenTable();
    const std::vector<Write> rows{{.key = 1, .value = 1},  {.key = 2, .value = 2},
                                  {.key = 3, .value = -1}, {.key = 4, .value = 4},
                                  {.key = 2, .value = 5},  {.key = 6, .value = 6},
                                  {.key = 7, .value = 7}};
    const std::vector<std::string> expected{"", "", "23514", "", "23505", "", ""};
    auto writes = StartWrites(rows);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].get(), expected[i]) << "write " << i;
    }
    test::SideConnection side(Db().ConnInfo());
    const test::TextRows stored = side.Query("SELECT k, v FROM written ORDER BY k");
    const test::TextRows wanted{{"1", "1"}, {"2", "2"}, {"4", "4"}, {"6", "6"}, {"7", "7"}};
    EXPECT_EQ(stored, wanted);
    EXPECT_EQ(pool_->Stats().errors, 2U);
    ASSERT_TRUE(PollUntil([&] { return pool_->Stats().idle == 1; }));
}

TEST_F(PipelinedStatementsTest, WritesOfABatchCutOffBeforeItsCommitFailAndNoneHolds) {
    // The first write runs at once; the second waits on the patient table, and the link is cut
    // while it waits: the first ran but never committed.
    ResetWrittenTable();
    test::TableLock lock(Db().ConnInfo(), "patient");
    auto writes = StartWrites(
        {{.key = 1, .value = 1},
         {.key = 2,
          .value = 0,
          .sql =
              "INSERT INTO written (k, v) SELECT $1, count(*) * $2 FROM patient /* cut-off */"}});
    test::SideConnection side(Db().ConnInfo());
    ASSERT_TRUE(PollUntil([&] { return side.Running("cut-off") == 1; }));
    side.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND position('cut-off' in query) > 0");
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_NE(writes[i].get(), "") << "write " << i;
    }
    lock.Release();
    EXPECT_EQ(side.Int("SELECT count(*) FROM written"), 0);
    // The next write gets a new connection.
    auto after = asio::co_spawn(
        lane_.io, WriteOne(*pool_, "INSERT INTO written (k, v) VALUES (9, 9)", Params()),
        asio::use_future);
    EXPECT_EQ(after.get(), "");
    EXPECT_EQ(side.Int("SELECT count(*) FROM written"), 1);
}

// Whatever fails inside a batch, first, in the middle or last: each caller gets its own outcome,
// the others' writes hold, and the connection is clean afterwards, with no session left waiting
// for the rest of a batch.
TEST_F(PipelinedStatementsTest, AnyFailureInsideABatchFailsOnlyItsOwnWrite) {
    struct Failure {
        std::string name;
        std::string options;  // the sessions' settings
        std::string sql;      // the failing write
        std::string sqlstate;
        bool locksPatient = false;
    };
    const std::vector<Failure> failures{
        {"unique key", "", "INSERT INTO written (k, v) VALUES ($1 * 0 + 100, $2)", "23505"},
        {"statement time-out", "-c statement_timeout=300",
         "INSERT INTO written (k, v) SELECT $1, $2 FROM pg_sleep(2)", "57014"},
        {"lock time-out", "-c lock_timeout=200",
         "INSERT INTO written (k, v) SELECT $1, count(*) * 0 + $2 FROM patient", "55P03", true},
    };
    for (const Failure& failure : failures) {
        UsePool(failure.options, 1);
        for (const std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
            SCOPED_TRACE(failure.name + ", write " + std::to_string(at) + " of 5 fails");
            ResetWrittenTable();
            test::SideConnection side(Db().ConnInfo());
            side.Exec("INSERT INTO written (k, v) VALUES (100, 100)");
            std::optional<test::TableLock> lock;
            if (failure.locksPatient) {
                lock.emplace(Db().ConnInfo(), "patient");
            }
            std::vector<Write> rows;
            for (std::int32_t k = 1; k <= 5; ++k) {
                rows.push_back({.key = k, .value = k});
            }
            rows[at].sql = failure.sql;
            auto writes = StartWrites(rows);
            for (std::size_t i = 0; i < writes.size(); ++i) {
                ASSERT_EQ(writes[i].wait_for(20s), std::future_status::ready) << "write " << i;
                EXPECT_EQ(writes[i].get(), i == at ? failure.sqlstate : "") << "write " << i;
            }
            EXPECT_EQ(side.Int("SELECT count(*) FROM written WHERE k BETWEEN 1 AND 5"), 4);
            EXPECT_TRUE(PollUntil([&] { return pool_->Stats().idle == 1; }));
            EXPECT_EQ(ActiveSessions(side), 0);
        }
    }
}

// One word per outcome a pipelined connection gives back, taken until nothing is in flight or
// `words` are in: a value, a server error's SQLSTATE, "skipped" or "end" (of a batch).
asio::awaitable<std::vector<std::string>> TakeOutcomes(Connection& connection, std::size_t words) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < words && connection.InFlight() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        auto next = connection.NextPipelined();
        if (!next) {
            seen.push_back("broken: " + next.error().message());
            break;
        }
        if (!*next) {
            static_cast<void>(co_await connection.AwaitPipelined(deadline));
            continue;
        }
        const Connection::Finished& finished = **next;
        if (finished.batchEnd) {
            seen.emplace_back("end");
        } else if (finished.skipped) {
            seen.emplace_back("skipped");
        } else if (!finished.outcome) {
            const auto* server = finished.outcome.error().as<ServerError>();
            seen.push_back(server != nullptr ? server->sqlstate
                                             : finished.outcome.error().message());
        } else {
            seen.emplace_back(PQgetvalue(finished.outcome->get(), 0, 0));
        }
    }
    co_return seen;
}

// A statement that fails before its batch was sealed breaks everything up to the batch's end,
// which is not queued yet. What is queued next must go out after that end and run: queued into
// the broken batch, it would be skipped, and queued again, skipped again for ever.
TEST_F(PipelinedStatementsTest, AStatementQueuedBehindABrokenUnsealedBatchRuns) {
    const Executors executors{lane_.io.get_executor(), runner_.Workers()};
    const auto cancels = std::make_shared<const CancelRequests>(runner_.Workers());
    const std::string conninfo = database::ConnectionString(Db().Settings());
    auto steps = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto opened = co_await Connection::Open(conninfo, executors, cancels,
                                                async::CancelToken::Background());
        if (!opened) {
            co_return std::vector<std::string>{"open: " + opened.error().message()};
        }
        Connection& connection = **opened;
        if (Error refused = connection.EnterPipeline(); refused.failed()) {
            co_return std::vector<std::string>{"enter: " + refused.message()};
        }
        // Sent by the wait before its batch is sealed, as a reader's wait sends what is queued.
        static_cast<void>(connection.QueuePipelined("SELECT 1/0", Params()));
        std::vector<std::string> seen = co_await TakeOutcomes(connection, 1);
        static_cast<void>(connection.QueuePipelined("SELECT 2::bigint", Params()));
        static_cast<void>(connection.SealPipelined());
        for (std::string& word : co_await TakeOutcomes(connection, 8)) {
            seen.push_back(std::move(word));
        }
        co_return seen;
    };
    auto outcomes = asio::co_spawn(lane_.io, steps(), asio::use_future);
    ASSERT_EQ(outcomes.wait_for(20s), std::future_status::ready);
    const std::vector<std::string> expected{"22012", "end", "2", "end"};
    EXPECT_EQ(outcomes.get(), expected);
}

// A connection broken while its reader waits for results (a send that failed under a seal, a
// statement libpq refused once the server was gone) ends that wait at once: the reader fails
// its callers rather than waiting on a socket nothing watches any more.
TEST_F(PipelinedStatementsTest, BreakingAConnectionEndsItsReadersWait) {
    const Executors executors{lane_.io.get_executor(), runner_.Workers()};
    const auto cancels = std::make_shared<const CancelRequests>(runner_.Workers());
    const std::string conninfo = database::ConnectionString(Db().Settings());
    auto steps = [&]() -> asio::awaitable<std::string> {
        auto opened = co_await Connection::Open(conninfo, executors, cancels,
                                                async::CancelToken::Background());
        if (!opened) {
            co_return "open: " + opened.error().message();
        }
        Connection& connection = **opened;
        if (Error refused = connection.EnterPipeline(); refused.failed()) {
            co_return "enter: " + refused.message();
        }
        static_cast<void>(
            connection.QueuePipelined("SELECT pg_sleep(1) /* broken-reader */", Params()));
        static_cast<void>(connection.SealPipelined());
        asio::steady_timer breaker(lane_.io, 100ms);
        breaker.async_wait([&connection](const boost::system::error_code& ec) {
            if (!ec) {
                connection.Break();
            }
        });
        // The results come after a second; the break comes first and must end the wait.
        auto came = co_await connection.AwaitPipelined();
        co_return came ? "woke with results" : "failed";
    };
    auto outcome = asio::co_spawn(lane_.io, steps(), asio::use_future);
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the reader still waits";
    EXPECT_EQ(outcome.get(), "failed");
    // The server finishes the statement on its own; the next test finds no session of it.
    test::SideConnection side(Db().ConnInfo());
    EXPECT_TRUE(PollUntil([&] { return side.Running("broken-reader") == 0; }));
}

// A batch larger than the socket takes at once, sent while the server waits on a lock: its end
// goes out as the socket takes it, so the server never waits for the rest of a batch while the
// pool waits for its results.
TEST_F(PipelinedStatementsTest, ABatchLargerThanTheSocketTakesGoesOutWhole) {
    test::SideConnection side(Db().ConnInfo());
    side.Exec("CREATE TABLE IF NOT EXISTS bulky (k integer PRIMARY KEY, t text NOT NULL)");
    side.Exec("TRUNCATE bulky");
    test::TableLock lock(Db().ConnInfo(), "bulky");
    const std::string sql = "INSERT INTO bulky (k, t) VALUES ($1, $2) /* bulky */";
    const std::string text(64 * 1024, 'x');
    auto first = asio::co_spawn(lane_.io, WriteOne(*pool_, sql, Params(std::int64_t{0}, text)),
                                asio::use_future);
    ASSERT_TRUE(PollUntil([&] { return side.Running("bulky") == 1; }));
    std::vector<std::future<std::string>> rest;
    std::promise<void> queued;
    asio::post(lane_.io, [&] {
        for (std::int64_t k = 1; k <= 150; ++k) {
            rest.push_back(
                asio::co_spawn(lane_.io, WriteOne(*pool_, sql, Params(k, text)), asio::use_future));
        }
        queued.set_value();
    });
    queued.get_future().get();
    std::this_thread::sleep_for(200ms);  // the batch's first part reaches the waiting server
    lock.Release();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), "");
    for (std::size_t i = 0; i < rest.size(); ++i) {
        ASSERT_EQ(rest[i].wait_for(30s), std::future_status::ready) << "write " << i + 1;
        EXPECT_EQ(rest[i].get(), "") << "write " << i + 1;
    }
    EXPECT_EQ(side.Int("SELECT count(*) FROM bulky"), 151);
    EXPECT_EQ(ActiveSessions(side), 0);
}

// A write the server picks as a deadlock's victim, the first of its batch (it holds a row it
// locked itself), runs again once the other side has gone, and holds.
TEST_F(PipelinedStatementsTest, ADeadlocksVictimRunsAgainAndHolds) {
    UsePool("-c deadlock_timeout=200", 1);  // this side checks first and so is the victim
    ResetWrittenTable();
    test::SideConnection setup(Db().ConnInfo());
    setup.Exec("INSERT INTO written (k, v) VALUES (1, 1)");
    test::SideConnection other(Db().ConnInfo());
    other.Exec("BEGIN");
    other.Exec("INSERT INTO written (k, v) VALUES (2, 5)");
    // Locks row 1, then waits for the other transaction's key 2.
    auto move =
        asio::co_spawn(lane_.io,
                       WriteOne(*pool_, "UPDATE written SET k = $1 WHERE k = $2 /* victim */",
                                Params(std::int64_t{2}, std::int64_t{1})),
                       asio::use_future);
    ASSERT_TRUE(PollUntil([&] { return setup.Running("victim") == 1; }));
    // The other side now waits for row 1: a cycle. It gives up after 300 ms, after the
    // victim's first check (200 ms) and before a second would come, should the write's second
    // run take row 1 first and wait again.
    other.Exec("SET statement_timeout = 300");
    auto otherSide = std::async(std::launch::async, [&] {
        try {
            other.Exec("DELETE FROM written WHERE k = 1");
        } catch (const std::runtime_error&) {
            // cancelled by its time-out: the transaction ends below either way
        }
        other.Exec("ROLLBACK");
    });
    ASSERT_EQ(move.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(move.get(), "");
    otherSide.get();
    EXPECT_EQ(setup.Query("SELECT k, v FROM written ORDER BY k"), (test::TextRows{{"2", "1"}}));
    EXPECT_EQ(pool_->Stats().errors, 0U);
}

// Writes of one key stay on the connection that carries its writes in flight, even while that
// one is slow; a write of another key does not wait behind it.
TEST_F(PipelinedStatementsTest, WritesOfOneKeyShareAConnectionWhileAnyIsInFlight) {
    UsePool("", 4);
    ResetWrittenTable();
    test::SideConnection side(Db().ConnInfo());
    test::TableLock lock(Db().ConnInfo(), "patient");
    const std::string slow =
        "INSERT INTO written (k, v) SELECT $1, count(*) * 0 + $2 FROM patient /* keyed */";
    auto first = StartWrites({{.key = 1, .value = 1, .sql = slow, .lane = 7}});
    ASSERT_TRUE(PollUntil([&] { return side.Running("keyed") == 1; }));
    std::this_thread::sleep_for(20ms);  // the connection is slow now
    auto sameKey =
        StartWrites({{.key = 2, .value = 2, .lane = 7}, {.key = 3, .value = 3, .lane = 7}});
    auto otherKey = StartWrites({{.key = 4, .value = 4, .lane = 8}});
    ASSERT_EQ(otherKey[0].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(otherKey[0].get(), "");
    // Key 7's later writes wait behind its first, on its connection: none of them ran yet.
    EXPECT_EQ(side.Int("SELECT count(*) FROM written WHERE k IN (2, 3)"), 0);
    EXPECT_EQ(pool_->OpenConnections(), 2U);
    lock.Release();
    EXPECT_EQ(first[0].get(), "");
    for (auto& write : sameKey) {
        EXPECT_EQ(write.get(), "");
    }
    EXPECT_EQ(side.Int("SELECT count(*) FROM written"), 4);
}

// A quick read never joins a connection whose oldest statement is slow: it takes another, and
// under a lock the pool grows to its open limit before anyone waits.
TEST_F(PipelinedStatementsTest, QuickReadsDoNotQueueBehindASlowOneAndThePoolGrowsToItsLimit) {
    constexpr std::size_t kLimit = 5;
    UsePool("", kLimit);
    test::SideConnection side(Db().ConnInfo());
    test::TableLock lock(Db().ConnInfo(), "patient");
    const std::string sql = "SELECT count(*) + $1::bigint FROM patient /* behind-lock */";
    std::vector<std::future<Outcome>> blocked;
    for (std::int64_t i = 0; i < 8; ++i) {
        blocked.push_back(
            asio::co_spawn(lane_.io, ReadOne(*pool_, sql, Params(i)), asio::use_future));
        std::this_thread::sleep_for(10ms);  // each found the others slow
        if (i == 0) {
            ASSERT_TRUE(PollUntil([&] { return side.Running("behind-lock") == 1; }));
        }
    }
    EXPECT_TRUE(PollUntil([&] { return pool_->OpenConnections() == kLimit; }))
        << "open: " << pool_->OpenConnections();
    // Each connection's read reaches the lock a moment after the connection opened.
    const auto waitingOnTheLock = [&] {
        return side.Int(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock'");
    };
    EXPECT_TRUE(PollUntil([&] { return waitingOnTheLock() == static_cast<std::int64_t>(kLimit); }))
        << "waiting on the lock: " << waitingOnTheLock();
    lock.Release();
    for (auto& read : blocked) {
        EXPECT_EQ(read.get().error, "");
    }
    // Behind one slow read only: the quick one takes another connection and is answered while
    // the slow one still waits.
    test::TableLock again(Db().ConnInfo(), "patient");
    auto slow =
        asio::co_spawn(lane_.io, ReadOne(*pool_, sql, Params(std::int64_t{1})), asio::use_future);
    ASSERT_TRUE(PollUntil([&] { return side.Running("behind-lock") == 1; }));
    std::this_thread::sleep_for(20ms);
    auto quick =
        asio::co_spawn(lane_.io, ReadOne(*pool_, "SELECT 5::bigint", Params()), asio::use_future);
    ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(quick.get().value, 5);
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    again.Release();
    EXPECT_EQ(slow.get().error, "");
}

// A batch's transaction ends with its Sync: a pipelined connection is never left idle inside a
// transaction, so a server that ends such sessions never ends one of the pool's.
TEST_F(PipelinedStatementsTest, NoBatchLeavesItsSessionIdleInATransaction) {
    UsePool("-c idle_in_transaction_session_timeout=100", 1);
    ResetWrittenTable();
    for (std::int32_t turn = 0; turn < 4; ++turn) {
        std::vector<Write> rows;
        for (std::int32_t k = 1; k <= 5; ++k) {
            rows.push_back({.key = turn * 10 + k, .value = k});
        }
        auto writes = StartWrites(rows);
        for (auto& write : writes) {
            EXPECT_EQ(write.get(), "") << "turn " << turn;
        }
        std::this_thread::sleep_for(150ms);  // longer than the server lets a transaction idle
    }
    test::SideConnection side(Db().ConnInfo());
    EXPECT_EQ(side.Int("SELECT count(*) FROM written"), 20);
    EXPECT_EQ(pool_->Stats().errors, 0U);
    EXPECT_EQ(pool_->OpenConnections(), 1U);  // the same connection all along
}

// A session that refuses a write as read-only (a standby, or a primary demoted or set read-only:
// SQLSTATE 25006) is closed rather than handed the next statement, whether the write was queued
// or ran alone: the pool opens a new session, and once the server takes writes again the next
// write holds. Were the old session reused, that write would be refused again.
TEST_F(PipelinedStatementsTest, ASessionThatRefusedAWriteAsReadOnlyIsNotReused) {
    ResetWrittenTable();
    struct Case {
        const char* name;
        bool queued;
        std::int64_t key;
    };
    for (const Case& c : {Case{"queued", true, 1}, Case{"alone", false, 2}}) {
        SCOPED_TRACE(c.name);
        ReadOnlyNewSessions readOnly(Db().ConnInfo());
        UsePool("", 1);  // its one session starts read-only
        const auto pid = [&] {
            auto read = asio::co_spawn(lane_.io,
                                       ReadOne(*pool_, "SELECT pg_backend_pid()::bigint", Params()),
                                       asio::use_future);
            const Outcome outcome = read.get();
            EXPECT_EQ(outcome.error, "");
            return outcome.value;
        };
        const auto write = [&] {
            const std::string sql = "INSERT INTO written (k, v) VALUES ($1, $2)";
            Params params(c.key, std::int64_t{7});
            auto written =
                c.queued ? asio::co_spawn(lane_.io, WriteOne(*pool_, sql, std::move(params), c.key),
                                          asio::use_future)
                         : asio::co_spawn(lane_.io, WriteAlone(*pool_, sql, std::move(params)),
                                          asio::use_future);
            return written.get();
        };
        const std::int64_t refusedOn = pid();
        EXPECT_EQ(write(), kReadOnlySqlTransaction);
        readOnly.Allow();
        EXPECT_EQ(write(), "");
        EXPECT_NE(pid(), refusedOn);
        EXPECT_LE(pool_->OpenConnections(), 1U);
    }
    test::SideConnection side(Db().ConnInfo());
    EXPECT_EQ(side.Int("SELECT count(*) FROM written"), 2);
}

}  // namespace
}  // namespace talvora::pg
