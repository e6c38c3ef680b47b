// The pool over failing links: host and address lists, a relay that slows, silences, resets or
// cuts the link to the real PostgreSQL, and what must hold during and after each fault: calls
// whose clients leave end at once and give their slots back, no slot leaks, the pool serves
// again as soon as the link does, and a cancel request that cannot get through is reported.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/pg/cancel_requests.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/executors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "support/fault_relay.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AsyncRunner;
using test::ConfigFor;
using test::FaultRelay;
using test::LinkFault;
using test::PollUntil;

// A statement that waits while the test holds a lock on the patient table.
std::string Held(std::string_view marker) {
    return "SELECT count(*) FROM patient /* " + std::string(marker) + " */";
}

class LinkFaultTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        side_.emplace(Db().ConnInfo());
    }

    // The service's pool through `relay`, checked at start as the service does it (which runs
    // the loop itself: `runner` must not have started yet).
    std::shared_ptr<Pool> PoolThrough(const FaultRelay& relay, AsyncRunner& runner) {
        config::DatabaseConfig settings = Db().Settings();
        settings.Host = "127.0.0.1";
        settings.Port = std::to_string(relay.Port());
        auto opened =
            database::NewPostgresConnection(ConfigFor(settings), runner.Io(), runner.Workers());
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            return nullptr;
        }
        return *opened;
    }

    // Proves every one of the pool's 25 connections can be had: 25 statements run at once.
    void ExpectTwentyFiveUsable(AsyncRunner& runner, Pool& pool, const std::string& marker) {
        const std::string sql = Held(marker);  // the pool's calls take a view of it
        test::TableLock lock(Db().ConnInfo(), "patient");
        std::vector<test::Pending<Error>> calls;
        for (int i = 0; i < 25; ++i) {
            calls.push_back(runner.Start(pool.Exec({}, sql, Params())));
        }
        EXPECT_TRUE(PollUntil([&] { return side_->Running(marker) == 25; }, 20s))
            << side_->Running(marker) << " of 25 statements running";
        lock.Release();
        for (auto& call : calls) {
            const Error error = call.Get();
            EXPECT_TRUE(error.ok()) << error.message();
        }
        EXPECT_LE(pool.OpenConnections(), 25U);
    }

    AsyncRunner runner_{2, 3};  // outlives the pools, whose sockets belong to its loop
    std::optional<test::SideConnection> side_;
};

// libpq closes one socket and opens the next as it moves along a host or address list; the
// start-up check and every connection opened later must follow it.
TEST_F(LinkFaultTest, HostAndAddressListsConnectPastRefusingEntries) {
    const std::string closed = std::to_string(test::ClosedPort());
    const std::string otherClosed = std::to_string(test::ClosedPort());
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"first refuses, second is up", "127.0.0.1,127.0.0.1", closed + "," + Db().port, true},
        {"three entries, two refuse", "127.0.0.1,127.0.0.1,127.0.0.1",
         closed + "," + otherClosed + "," + Db().port, true},
        {"localhost and its addresses", "localhost", Db().port, true},
        {"every entry refuses", "127.0.0.1,127.0.0.1", closed + "," + otherClosed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::DatabaseConfig settings = Db().Settings();
        settings.Host = c.host;
        settings.Port = c.port;
        AsyncRunner runner;
        auto checked = std::async(std::launch::async, [&] {
            return database::NewPostgresConnection(ConfigFor(settings), runner.Io(),
                                                   runner.Workers());
        });
        ASSERT_EQ(checked.wait_for(20s), std::future_status::ready) << "the start-up check hangs";
        auto opened = checked.get();
        if (!c.connects) {
            ASSERT_FALSE(opened);
            const std::string text = opened.error().message();
            EXPECT_TRUE(text.starts_with("failed to ping database: ")) << text;
            EXPECT_NE(text.find(closed), std::string::npos) << text;
            EXPECT_NE(text.find(otherClosed), std::string::npos) << text;
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        // Four more connections, each opened while the first is busy, all through the list.
        const std::string marker = std::string("list-probe ") + c.name;
        const std::string sql = Held(marker);
        test::TableLock lock(Db().ConnInfo(), "patient");
        std::vector<test::Pending<Error>> calls;
        for (int i = 0; i < 5; ++i) {
            calls.push_back(runner.Start((*opened)->Exec({}, sql, Params())));
        }
        EXPECT_TRUE(PollUntil([&] { return side_->Running(marker) == 5; }, 20s));
        lock.Release();
        for (auto& call : calls) {
            const Error error = call.Get();
            EXPECT_TRUE(error.ok()) << error.message();
        }
        EXPECT_EQ((*opened)->OpenConnections(), 5U);
    }
}

// A silent database: a call waiting for its answer and a call waiting for a new connection both
// end as soon as their clients leave, and both slots are free again at once.
TEST_F(LinkFaultTest, SilentDatabaseGivesBackTheSlotsOfCallsWhoseClientsLeft) {
    FaultRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(Db().port)));
    const auto pool = PoolThrough(relay, runner_);
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->OpenConnections(), 1U);  // the start-up check's, idle

    relay.Set(LinkFault::Silence);
    async::CancelSource answering;
    async::CancelSource connecting;
    auto onIdle = runner_.Start(pool->Exec(answering.Token(), "SELECT 1", Params()));
    std::this_thread::sleep_for(100ms);  // takes the idle connection first
    auto onNew = runner_.Start(pool->Exec(connecting.Token(), "SELECT 2", Params()));
    ASSERT_TRUE(PollUntil([&] { return relay.Accepted() == 2; }));
    EXPECT_EQ(pool->OpenConnections(), 2U);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(onIdle.Ready());
    EXPECT_FALSE(onNew.Ready());

    answering.Cancel();
    connecting.Cancel();
    for (auto* call : {&onIdle, &onNew}) {
        const Error error = call->Get(2s);
        EXPECT_NE(error.as<Canceled>(), nullptr) << error.message();
    }
    EXPECT_TRUE(PollUntil([&] { return pool->OpenConnections() == 0; }, 2s))
        << pool->OpenConnections() << " slots still taken";

    relay.Set(LinkFault::Pass);
    const Error again = runner_.Run(pool->Ping(), 5s);
    EXPECT_TRUE(again.ok()) << again.message();
}

// During each fault a burst of calls, half of them under contexts that end while they wait;
// once the link is back the pool answers at once and all 25 connections can be had again.
TEST_F(LinkFaultTest, NoSlotLeaksAcrossAnyFaultAndServiceResumesWithTheLink) {
    struct Case {
        const char* name;
        LinkFault fault;
    };
    const std::vector<Case> cases = {
        {"delay", LinkFault::Delay},
        {"silence", LinkFault::Silence},
        {"reset", LinkFault::Reset},
        {"cut mid-result", LinkFault::Cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncRunner runner(2, 3);
        FaultRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(Db().port)));
        const auto pool = PoolThrough(relay, runner);
        ASSERT_TRUE(pool);
        // Some idle connections the fault will find open.
        ExpectTwentyFiveUsable(runner, *pool, std::string("warm ") + c.name);

        relay.Set(c.fault, 300ms);
        std::vector<async::CancelSource> leaving(15);
        std::vector<test::Pending<Result<Rows>>> calls;
        for (int i = 0; i < 30; ++i) {
            const async::CancelToken token = i % 2 == 0
                                                 ? leaving[static_cast<std::size_t>(i / 2)].Token()
                                                 : async::CancelToken::Background();
            calls.push_back(runner.Start(
                pool->Query(token, "SELECT id FROM generate_series(1, 500) AS id", Params())));
        }
        std::this_thread::sleep_for(500ms);
        for (auto& source : leaving) {
            source.Cancel();
        }
        for (std::size_t i = 0; i < calls.size(); i += 2) {
            // Under the fault or not, a call whose client left ends at once.
            const auto result = calls[i].Get(2s);
            if (!result) {
                EXPECT_NE(result.error().message(), "") << "an error without a text";
            }
        }
        EXPECT_LE(pool->OpenConnections(), 25U);

        relay.Set(LinkFault::Pass);
        const Error resumed = runner.Run(pool->Ping(), 3s);
        EXPECT_TRUE(resumed.ok()) << resumed.message();
        int failed = 0;
        for (std::size_t i = 1; i < calls.size(); i += 2) {
            if (!PollUntil([&] { return calls[i].Ready(); }, 20s)) {
                const auto stats = pool->Stats();
                FAIL()
                    << "call " << i
                    << " not done 20 s after the link came back; pool: " << stats.open << " open, "
                    << stats.idle << " idle, " << stats.waiters
                    << " waiting; relay: " << relay.Open() << " links open " << relay.Describe()
                    << "; server: "
                    << side_->Value(
                           "SELECT coalesce(string_agg(state || ' ' || coalesce(wait_event, '-') "
                           "|| ' [' || left(query, 60) || ']', '; '), 'none') FROM "
                           "pg_stat_activity WHERE backend_type = 'client backend' AND pid <> "
                           "pg_backend_pid() AND datname = current_database()");
            }
            const auto result = calls[i].Get(1s);
            if (result) {
                EXPECT_EQ(result->Count(), 500);
            } else {
                ++failed;
            }
        }
        if (c.fault == LinkFault::Delay || c.fault == LinkFault::Silence) {
            // A slow or stalled link loses nothing once it carries data again.
            EXPECT_EQ(failed, 0);
        } else {
            EXPECT_GT(failed, 0) << "the fault never reached a call";
        }
        ExpectTwentyFiveUsable(runner, *pool, std::string("after ") + c.name);
    }
}

// libpq closes its socket the moment it reads that the link failed, and the next socket opened
// takes the freed number. A failed connection put away after that must leave the next
// connection's watch on that number alone.
TEST_F(LinkFaultTest, AFailedConnectionPutAwayLaterLeavesTheNextOneServing) {
    FaultRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(Db().port)));
    test::TestDatabase through = Db();
    through.host = "127.0.0.1";
    through.port = std::to_string(relay.Port());
    AsyncRunner runner(1, 2);
    const Executors executors{runner.Io().get_executor(), runner.Workers()};
    const auto cancels = std::make_shared<const CancelRequests>(runner.Workers());
    const auto open = [&] {
        auto opened = runner.Run(Connection::Open(through.ConnInfo(), executors, cancels,
                                                  async::CancelToken::Background()));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        return opened ? std::move(*opened) : nullptr;
    };
    const auto select = [&](Connection& connection) {
        return runner.Run(connection.Exec("SELECT 1", Params(), async::CancelToken::Background()),
                          5s);
    };

    std::unique_ptr<Connection> failed = open();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(select(*failed));
    relay.Set(LinkFault::Reset);
    EXPECT_FALSE(select(*failed)) << "the reset link still answered";

    relay.Set(LinkFault::Pass);
    std::unique_ptr<Connection> next = open();
    ASSERT_TRUE(next);
    failed.reset();
    const auto answered = select(*next);
    EXPECT_TRUE(answered) << answered.error().message();
}

// A cancel request travels on a connection of its own; when the server cannot be reached for
// it, that is a diagnostic line, and the call still ended at once.
TEST_F(LinkFaultTest, CancelRequestThatCannotReachTheServerIsReported) {
    FaultRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(Db().port)));
    const auto pool = PoolThrough(relay, runner_);
    ASSERT_TRUE(pool);
    test::TableLock lock(Db().ConnInfo(), "patient");
    async::CancelSource request;
    const std::string sql = Held("unreachable-cancel");
    auto call = runner_.Start(pool->Exec(request.Token(), sql, Params()));
    ASSERT_TRUE(PollUntil([&] { return side_->Running("unreachable-cancel") == 1; }));

    test::StderrCapture errors;
    relay.Set(LinkFault::Refuse);
    request.Cancel();
    const Error error = call.Get(2s);
    EXPECT_NE(error.as<Canceled>(), nullptr) << error.message();
    ASSERT_TRUE(PollUntil(
        [&] { return !errors.LinesContaining("pg: could not cancel a statement").empty(); }, 10s))
        << errors.Text();
    const auto lines = errors.LinesContaining("pg: could not cancel a statement");
    EXPECT_EQ(lines.size(), 1U) << errors.Text();
    // The statement was not reached: it still waits for the lock.
    EXPECT_EQ(side_->Running("unreachable-cancel"), 1);
    lock.Release();
}

// Callers that run on no strand at all (plain threads of one loop): every wake-up of a waiter
// and every cancellation still lands, so no caller is lost in the queue.
TEST_F(LinkFaultTest, CallersOnAnyExecutorAreWokenAndCancelledSafely) {
    // The callers' loop outlives the pool's, which may still hold its executor for a moment
    // after the last call has resumed there.
    asio::io_context loop(4);
    AsyncRunner runner(2, 3);
    auto pool = std::make_shared<Pool>(database::ConnectionString(Db().Settings()),
                                       Executors{runner.Io().get_executor(), runner.Workers()});
    pool->SetMaxOpenConns(2);
    std::vector<std::future<Error>> calls;
    std::vector<async::CancelSource> leaving(100);
    for (std::size_t i = 0; i < 200; ++i) {
        const async::CancelToken token =
            i % 2 == 0 ? leaving[i / 2].Token() : async::CancelToken::Background();
        calls.push_back(asio::co_spawn(loop.get_executor(), pool->Exec(token, "SELECT 1", Params()),
                                       asio::use_future));
    }
    // Start the pool's own loop, then run the callers' loop on four plain threads.
    runner.Run(pool->Ping());
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&loop] { loop.run(); });
    }
    struct StopFirst {  // a lost call must fail the test, not hang it
        asio::io_context& loop;
        ~StopFirst() { loop.stop(); }
    } stopFirst{loop};
    for (std::size_t i = 0; i < leaving.size(); i += 3) {
        leaving[i].Cancel();
    }
    int done = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].wait_for(30s), std::future_status::ready) << "call " << i << " is lost";
        const Error error = calls[i].get();
        if (error.failed()) {
            EXPECT_NE(error.as<Canceled>(), nullptr) << error.message();
            EXPECT_EQ(i % 6, 0U) << "only calls whose context ended may fail";
        }
        ++done;
    }
    EXPECT_EQ(done, 200);
    EXPECT_LE(pool->OpenConnections(), 2U);
}

}  // namespace
}  // namespace talvora::pg
