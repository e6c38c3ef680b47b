// The connection pool against a real PostgreSQL: start-up check, session settings, parameter
// and value conversion, errors, the connection limit, cancellation and server restarts.

#include "internal/platform/pg/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/time/date_time.hpp"
#include "internal/platform/time/rfc3339.hpp"
#include "support/date_time_literal.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AsyncRunner;
using test::ConfigFor;
using test::PollUntil;

// The first column of the first row, or the error.
template <typename T>
asio::awaitable<Result<T>> Value(Pool& pool, std::string_view sql, Params params,
                                 async::CancelToken token = {}) {
    T value{};
    Error error = co_await pool.QueryRow(std::move(token), sql, std::move(params), value);
    if (error.failed()) {
        co_return error;
    }
    co_return value;
}

struct Session {
    std::int64_t pid = 0;
    std::string encoding;
    std::string dateStyle;
};

asio::awaitable<Result<Session>> SessionOf(Pool& pool, std::string_view sql) {
    Session session;
    Error error =
        co_await pool.QueryRow({}, sql, Params(), session.pid, session.encoding, session.dateStyle);
    if (error.failed()) {
        co_return error;
    }
    co_return session;
}

using test::At;

class PoolTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto opened = database::NewPostgresConnection(ConfigFor(Db().Settings()), runner_.Io(),
                                                      runner_.Workers());
        ASSERT_TRUE(opened) << opened.error().message();
        pool_ = *opened;
    }

    // A pool of at most `limit` connections on the fixture's loop.
    std::shared_ptr<Pool> SmallPool(std::size_t limit) {
        auto pool =
            std::make_shared<Pool>(database::ConnectionString(Db().Settings()),
                                   Executors{runner_.Io().get_executor(), runner_.Workers()});
        pool->SetMaxOpenConns(limit);
        return pool;
    }

    AsyncRunner runner_;  // outlives the pools, whose sockets belong to its loop
    std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, StartUpCheckRefusesSettingsItCannotUse) {
    struct Case {
        const char* name;
        std::string port;
        std::string sslMode;
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {"nobody listens", std::to_string(test::ClosedPort()), "disable", {}},
        {"port is no number", "abc", "disable", {"abc"}},
        {"sslmode prefer",
         Db().port,
         "prefer",
         {"\"prefer\"", "\"disable\"", "\"require\"", "\"verify-ca\"", "\"verify-full\""}},
        {"sslmode allow", Db().port, "allow", {"\"allow\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::DatabaseConfig settings = Db().Settings();
        settings.Host = "127.0.0.1";
        settings.Port = c.port;
        settings.SSLMode = c.sslMode;
        AsyncRunner runner;
        const auto opened =
            database::NewPostgresConnection(ConfigFor(settings), runner.Io(), runner.Workers());
        ASSERT_FALSE(opened);
        const std::string text = opened.error().message();
        EXPECT_TRUE(text.starts_with("failed to ping database: ")) << text;
        EXPECT_GT(text.size(), std::string_view("failed to ping database: ").size()) << text;
        for (const auto& fragment : c.fragments) {
            EXPECT_NE(text.find(fragment), std::string::npos) << text << "\nlacks " << fragment;
        }
    }
}

// Blanks, quotes and backslashes in the settings must reach libpq intact. The cluster trusts
// every local connection, so the password's text is accepted either way; the database name
// shows that the quoting survived the whole trip.
TEST_F(PoolTest, QuotedSettingsReachTheServerExactly) {
    const std::string name = R"(odd 'na\me)";
    test::SideConnection side(Db().ConnInfo());
    const std::string quotedName = side.Value("SELECT quote_ident($1)", {name});
    side.Exec("DROP DATABASE IF EXISTS " + quotedName + " WITH (FORCE)");
    side.Exec("CREATE DATABASE " + quotedName);
    struct Dropper {
        test::SideConnection& side;
        std::string database;
        ~Dropper() {
            try {
                side.Exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    } dropper{side, quotedName};

    config::DatabaseConfig settings = Db().Settings(name);
    settings.Password = R"(pa ss'wo\rd)";
    AsyncRunner runner;
    auto opened =
        database::NewPostgresConnection(ConfigFor(settings), runner.Io(), runner.Workers());
    ASSERT_TRUE(opened) << opened.error().message();
    const auto current =
        runner.Run(Value<std::string>(**opened, "SELECT current_database()", Params()));
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ(*current, name);
}

// PG* variables may add what the string leaves open, but never redirect the connection or
// change the session settings the pool relies on.
TEST_F(PoolTest, EnvironmentAddsToTheStringButNeverOverridesIt) {
    test::ScopedEnv env;
    env.Set("PGAPPNAME", "talvora-env-probe");
    env.Set("PGOPTIONS", "-c statement_timeout=4321");
    env.Set("PGHOST", "/nonexistent-talvora-socket-dir");
    env.Set("PGPORT", "1");
    env.Set("PGDATABASE", "postgres");
    env.Set("PGUSER", "nobody_of_ours");
    env.Set("PGSSLMODE", "require");
    env.Set("PGCLIENTENCODING", "LATIN1");
    env.Set("PGDATESTYLE", "SQL, DMY");

    AsyncRunner runner;
    auto opened =
        database::NewPostgresConnection(ConfigFor(Db().Settings()), runner.Io(), runner.Workers());
    ASSERT_TRUE(opened) << opened.error().message();
    Pool& pool = **opened;
    struct Case {
        const char* sql;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"SELECT current_setting('application_name')", "talvora-env-probe"},
        {"SELECT current_setting('statement_timeout')", "4321ms"},
        {"SELECT current_database()::text", Db().name},
        {"SELECT current_user::text", Db().user},
        {"SELECT inet_server_port()::text", Db().port},
        {"SELECT current_setting('client_encoding')", "UTF8"},
        {"SELECT current_setting('DateStyle')", "ISO, MDY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto value = runner.Run(Value<std::string>(pool, c.sql, Params()));
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_EQ(*value, c.expected);
    }
}

// Not only the first connection: each one the pool opens is set up the same way. Holding a
// lock on the table keeps all four statements running at once, on four connections.
TEST_F(PoolTest, EveryConnectionSpeaksUtf8AndIsoDates) {
    constexpr std::string_view kProbe =
        "SELECT pg_backend_pid(), current_setting('client_encoding'), "
        "current_setting('DateStyle') FROM (SELECT count(*) FROM patient) AS waited "
        "/* session-probe */";
    test::SideConnection side(Db().ConnInfo());
    test::TableLock lock(Db().ConnInfo(), "patient");
    std::vector<test::Pending<Result<Session>>> pending;
    for (int i = 0; i < 4; ++i) {
        pending.push_back(runner_.Start(SessionOf(*pool_, kProbe)));
    }
    ASSERT_TRUE(PollUntil([&] { return side.Running("session-probe") == 4; }));
    lock.Release();
    std::set<std::int64_t> pids;
    for (auto& p : pending) {
        const auto session = p.Get();
        ASSERT_TRUE(session) << session.error().message();
        EXPECT_EQ(session->encoding, "UTF8");
        EXPECT_EQ(session->dateStyle, "ISO, MDY");
        pids.insert(session->pid);
    }
    EXPECT_EQ(pids.size(), 4U);
}

TEST_F(PoolTest, IntegersAndTextsRoundTrip) {
    for (const std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                                 std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(n);
        const auto back = runner_.Run(Value<std::int64_t>(*pool_, "SELECT $1::bigint", Params(n)));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, n);
    }
    for (const std::string text :
         {"", "plain", "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
          R"(quote ' and backslash \ and "double")", "tab\tand\nline"}) {
        SCOPED_TRACE(text);
        const auto back = runner_.Run(Value<std::string>(*pool_, "SELECT $1::text", Params(text)));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, text);
    }
}

// libpq sends a text parameter only up to its first NUL byte; such a text is refused whole
// instead of reaching the server cut short, and the connection stays in use.
TEST_F(PoolTest, TextsWithANulByteAreRefusedNotCut) {
    const std::vector<std::string> texts = {std::string("Ana\0Silva", 9), std::string("\0", 1),
                                            std::string("tail\0", 5)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        const auto back = runner_.Run(Value<std::string>(*pool_, "SELECT $1::text", Params(text)));
        ASSERT_FALSE(back) << "came back as \"" << *back << "\"";
        EXPECT_NE(back.error().message().find("NUL"), std::string::npos) << back.error().message();
    }
    const auto second = runner_.Run(
        Value<std::string>(*pool_, "SELECT $2::text", Params("fine", std::string("x\0y", 3))));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("$2"), std::string::npos) << second.error().message();
    const auto after = runner_.Run(Value<std::string>(*pool_, "SELECT $1::text", Params("fine")));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, "fine");
    EXPECT_EQ(pool_->OpenConnections(), 1U);
}

// Date-times travel with their own offset and up to nine fractional digits; the server keeps
// microseconds, rounding the rest.
TEST_F(PoolTest, DateTimesRoundTripAsInstants) {
    struct Case {
        const char* sent;
        const char* instant;  // what comes back, as an instant
    };
    const std::vector<Case> cases = {
        {"2030-06-01T10:00:00Z", "2030-06-01T10:00:00Z"},
        {"2030-06-01T10:00:00-03:00", "2030-06-01T13:00:00Z"},
        {"2030-06-01T10:00:00+05:30", "2030-06-01T04:30:00Z"},
        {"2030-06-01T10:00:00.1234567Z", "2030-06-01T10:00:00.123457Z"},
        {"2030-06-01T10:00:00.123456789+01:00", "2030-06-01T09:00:00.123457Z"},
        {"2030-06-01T10:00:00.000000001Z", "2030-06-01T10:00:00Z"},
        {"1969-12-31T23:59:59.5-01:00", "1970-01-01T00:59:59.5Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        const auto back = runner_.Run(
            Value<datetime::DateTime>(*pool_, "SELECT $1::timestamptz", Params(At(c.sent))));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, At(c.instant)) << datetime::FormatRFC3339(*back).value();
    }
}

TEST_F(PoolTest, TimestampWithoutZoneComesBackAtOffsetZero) {
    const auto back = runner_.Run(
        Value<datetime::DateTime>(*pool_, "SELECT '2030-06-01 10:00:00.25'::timestamp", Params()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, At("2030-06-01T10:00:00.25Z"));
    EXPECT_EQ(back->OffsetSeconds(), 0);
}

// Values a destination cannot hold fail the read; none of them may bring the process down.
TEST_F(PoolTest, UnreadableValuesAreErrors) {
    enum class Into { Int, Text, DateTime, Bool };
    struct Case {
        const char* sql;
        Into into;
    };
    const std::vector<Case> cases = {
        {"SELECT '0044-03-15 12:00:00 BC'::timestamptz", Into::DateTime},
        {"SELECT '0044-03-15 BC'::timestamp", Into::DateTime},
        {"SELECT 'infinity'::timestamptz", Into::DateTime},
        {"SELECT '-infinity'::timestamp", Into::DateTime},
        {"SELECT NULL::timestamptz", Into::DateTime},
        {"SELECT NULL::bigint", Into::Int},
        {"SELECT NULL::text", Into::Text},
        {"SELECT NULL::boolean", Into::Bool},
        {"SELECT 'abc'::text", Into::Int},
        {"SELECT '99999999999999999999'::numeric", Into::Int},
        {"SELECT 'yes'::text", Into::Bool},
        {"SELECT 'not a date'::text", Into::DateTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Error error;
        switch (c.into) {
            case Into::Int:
                error = runner_.Run(Value<std::int64_t>(*pool_, c.sql, Params())).error();
                break;
            case Into::Text:
                error = runner_.Run(Value<std::string>(*pool_, c.sql, Params())).error();
                break;
            case Into::DateTime:
                error = runner_.Run(Value<datetime::DateTime>(*pool_, c.sql, Params())).error();
                break;
            case Into::Bool:
                error = runner_.Run(Value<bool>(*pool_, c.sql, Params())).error();
                break;
        }
        EXPECT_TRUE(error.failed());
        EXPECT_EQ(error.as<ServerError>(), nullptr) << error.message();
    }
}

TEST_F(PoolTest, QueryRowWithoutRowsGivesNoRows) {
    const auto none =
        runner_.Run(Value<std::int64_t>(*pool_, "SELECT 1 WHERE $1::int = 0", Params(1)));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().as<NoRows>(), nullptr) << none.error().message();
}

// A statement the server refuses gives its SQLSTATE, and the connection stays in use.
TEST_F(PoolTest, StatementErrorsCarryTheirSqlstate) {
    const auto pidBefore =
        runner_.Run(Value<std::int64_t>(*pool_, "SELECT pg_backend_pid()", Params()));
    ASSERT_TRUE(pidBefore) << pidBefore.error().message();
    struct Case {
        const char* sql;
        std::string param;  // sent when not empty
        const char* sqlstate;
    };
    const std::vector<Case> cases = {
        {"SELECT 1/0", "", "22012"},
        {"SELECT * FROM no_such_table", "", "42P01"},
        {"SELEC 1", "", "42601"},
        {"SELECT $1::bigint", "twelve", "22P02"},
        {"INSERT INTO patient (name) VALUES ($1)", "x", "23502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const Error error =
            runner_.Run(pool_->Exec({}, c.sql, c.param.empty() ? Params() : Params(c.param)));
        const auto* refused = error.as<ServerError>();
        ASSERT_NE(refused, nullptr) << error.message();
        EXPECT_EQ(refused->sqlstate, c.sqlstate);
        EXPECT_EQ(refused->severity, "ERROR");
        EXPECT_FALSE(refused->message.empty());
    }
    const auto pidAfter =
        runner_.Run(Value<std::int64_t>(*pool_, "SELECT pg_backend_pid()", Params()));
    ASSERT_TRUE(pidAfter) << pidAfter.error().message();
    EXPECT_EQ(*pidAfter, *pidBefore);
    EXPECT_EQ(pool_->OpenConnections(), 1U);
}

// 100 slow statements at once through the service's pool: never more than 25 connections,
// on either side, and every caller is served in the end.
TEST_F(PoolTest, HundredCallersShareAtMostTwentyFiveConnections) {
    const std::string appName = "talvora-cap-probe";
    test::ScopedEnv env;
    env.Set("PGAPPNAME", appName);
    AsyncRunner runner;
    auto opened =
        database::NewPostgresConnection(ConfigFor(Db().Settings()), runner.Io(), runner.Workers());
    ASSERT_TRUE(opened) << opened.error().message();
    const std::shared_ptr<Pool> pool = *opened;
    test::SideConnection side(Db().ConnInfo());
    const auto serverCount = [&] {
        return side.Int(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND pid <> "
            "pg_backend_pid()",
            {appName});
    };

    std::vector<test::Pending<Error>> pending;
    for (int i = 0; i < 100; ++i) {
        pending.push_back(runner.Start(pool->Exec({}, "SELECT pg_sleep(0.2)", Params())));
    }
    std::size_t poolPeak = 0;
    std::int64_t serverPeak = 0;
    const auto allDone = [&] {
        for (const auto& p : pending) {
            if (!p.Ready()) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(PollUntil(
        [&] {
            poolPeak = std::max(poolPeak, pool->OpenConnections());
            serverPeak = std::max(serverPeak, serverCount());
            return allDone();
        },
        60s));
    int failures = 0;
    for (auto& p : pending) {
        const Error error = p.Get();
        if (error.failed()) {
            ++failures;
            ADD_FAILURE() << error.message();
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_LE(poolPeak, 25U);
    EXPECT_LE(serverPeak, 25);
    // All 25 stay open and idle for the next burst.
    EXPECT_EQ(pool->OpenConnections(), 25U);
    EXPECT_EQ(serverCount(), 25);

    // A graceful stop closes them, each telling its server that it leaves.
    pool->CloseIdle();
    EXPECT_EQ(pool->OpenConnections(), 0U);
    EXPECT_TRUE(PollUntil([&] { return serverCount() == 0; }, 5s)) << serverCount();
}

// The server process serving a call, or what went wrong.
struct Backend {
    std::int64_t pid = 0;
    std::string error;
};

asio::awaitable<Backend> BackendOf(Pool& pool, std::string_view sql) {
    const auto pid = co_await Value<std::int64_t>(pool, sql, Params());
    co_return pid ? Backend{.pid = *pid, .error = {}}
                  : Backend{.pid = 0, .error = pid.error().message()};
}

// Spread over two lanes (contexts each run by one thread), a pool gives each lane connections of
// its own, within its share of the limit; a call made elsewhere runs on the first lane's.
TEST_F(PoolTest, EachLaneUsesConnectionsOfItsOwnWithinItsShare) {
    // Made first, so ended last: a lane may still run a completion bound for it (a call's
    // cancelled timer) until the lanes' threads have ended.
    asio::thread_pool elsewhere(1);
    test::Lane first;
    test::Lane second;
    {
        Pool pool(database::ConnectionString(Db().Settings()),
                  Executors{first.io.get_executor(), runner_.Workers()});
        pool.SetMaxOpenConns(4);
        pool.SetMaxIdleConns(4);
        std::vector<asio::io_context*> lanes{&first.io, &second.io};
        pool.SpreadOver(lanes);

        // Three callers at once on each lane: each lane's share is two connections.
        const auto backends = [&pool](asio::io_context& lane) {
            std::vector<std::future<Backend>> calls;
            for (int i = 0; i < 3; ++i) {
                calls.push_back(
                    asio::co_spawn(lane.get_executor(),
                                   BackendOf(pool, "SELECT pg_backend_pid() FROM pg_sleep(0.1)"),
                                   asio::use_future));
            }
            return calls;
        };
        auto onFirst = backends(first.io);
        auto onSecond = backends(second.io);
        std::set<std::int64_t> firstPids;
        std::set<std::int64_t> secondPids;
        for (auto& call : onFirst) {
            const Backend backend = call.get();
            ASSERT_EQ(backend.error, "");
            firstPids.insert(backend.pid);
        }
        for (auto& call : onSecond) {
            const Backend backend = call.get();
            ASSERT_EQ(backend.error, "");
            secondPids.insert(backend.pid);
        }
        EXPECT_EQ(firstPids.size(), 2U);
        EXPECT_EQ(secondPids.size(), 2U);
        for (const std::int64_t pid : firstPids) {
            EXPECT_EQ(secondPids.count(pid), 0U) << "backend " << pid << " served both lanes";
        }
        EXPECT_EQ(pool.OpenConnections(), 4U);
        EXPECT_EQ(pool.Stats().idle, 4U);

        auto foreign =
            asio::co_spawn(elsewhere, BackendOf(pool, "SELECT pg_backend_pid()"), asio::use_future);
        const Backend foreignBackend = foreign.get();
        ASSERT_EQ(foreignBackend.error, "");
        EXPECT_EQ(firstPids.count(foreignBackend.pid), 1U)
            << "a call from elsewhere left the first lane";
        EXPECT_EQ(pool.OpenConnections(), 4U);

        pool.CloseIdle();
        EXPECT_EQ(pool.OpenConnections(), 0U);
    }
}

// A call under a request's context ends as soon as the context does, and its statement is
// cancelled on the server; a call under the background context keeps running meanwhile. The
// lock keeps both statements running until the test lets them go.
TEST_F(PoolTest, CancelledCallStopsItsStatementWhileBackgroundCallRunsOn) {
    test::SideConnection side(Db().ConnInfo());
    test::TableLock lock(Db().ConnInfo(), "patient");
    async::CancelSource request;
    auto cancelled = runner_.Start(
        pool_->Query(request.Token(), "SELECT count(*) FROM patient /* cancel-probe */", Params()));
    auto background = runner_.Start(
        pool_->Query(async::CancelToken::Background(),
                     "SELECT count(*) FROM patient /* background-probe */", Params()));
    ASSERT_TRUE(PollUntil([&] {
        return side.Running("cancel-probe") == 1 && side.Running("background-probe") == 1;
    }));

    request.Cancel();
    const auto result = cancelled.Get(10s);  // the lock is still held: no waiting for the statement
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().as<Canceled>(), nullptr) << result.error().message();
    EXPECT_TRUE(PollUntil([&] { return side.Running("cancel-probe") == 0; }, 5s))
        << "the cancelled statement still runs on the server";

    EXPECT_FALSE(background.Ready());
    EXPECT_EQ(side.Running("background-probe"), 1);
    lock.Release();
    const auto rows = background.Get();
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->Count(), 1);

    // The abandoned connection was closed, not handed out again.
    EXPECT_TRUE(runner_.Run(pool_->Ping()).ok());
    EXPECT_EQ(pool_->OpenConnections(), 1U);
}

// Callers queue for the only connection in arrival order; one that gives up leaves the queue
// without taking a turn or a connection with it.
TEST_F(PoolTest, CancelledWaiterLeavesTheQueueAndTheOthersAreServedInOrder) {
    const auto pool = SmallPool(1);
    test::SideConnection side(Db().ConnInfo());
    test::TableLock lock(Db().ConnInfo(), "patient");
    auto holder = runner_.Start(
        Value<std::int64_t>(*pool, "SELECT count(*) FROM patient /* holder-probe */", Params()));
    ASSERT_TRUE(PollUntil([&] { return side.Running("holder-probe") == 1; }));

    // Each waiter gets time to join the queue before the next one comes.
    async::CancelSource leaving;
    auto quitter = runner_.Start(Value<std::int64_t>(*pool, "SELECT 1", Params(), leaving.Token()));
    std::this_thread::sleep_for(200ms);
    auto second =
        runner_.Start(Value<datetime::DateTime>(*pool, "SELECT clock_timestamp()", Params()));
    std::this_thread::sleep_for(200ms);
    auto third =
        runner_.Start(Value<datetime::DateTime>(*pool, "SELECT clock_timestamp()", Params()));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(quitter.Ready());

    leaving.Cancel();
    const auto gaveUp = quitter.Get(10s);
    ASSERT_FALSE(gaveUp);
    EXPECT_NE(gaveUp.error().as<Canceled>(), nullptr) << gaveUp.error().message();
    EXPECT_FALSE(second.Ready());
    EXPECT_FALSE(third.Ready());

    lock.Release();
    const auto held = holder.Get();
    ASSERT_TRUE(held) << held.error().message();
    const auto secondAt = second.Get();
    const auto thirdAt = third.Get();
    ASSERT_TRUE(secondAt) << secondAt.error().message();
    ASSERT_TRUE(thirdAt) << thirdAt.error().message();
    EXPECT_LT(*secondAt, *thirdAt) << "the later caller was served first";
    EXPECT_EQ(pool->OpenConnections(), 1U);
}

// After a restart of the server the pool's idle connections are dead; the pool notices that
// before handing one out, so the callers see no failure at all.
TEST_F(PoolTest, PoolOutlivesAServerRestart) {
    auto cluster = test::ClusterControl::Find(Db());
    if (!cluster) {
        TALVORA_SKIP_OR_FAIL("TALVORA_TEST_PG_DATA is not set: the cluster cannot be restarted");
    }
    // A few idle connections, all about to die.
    {
        test::TableLock lock(Db().ConnInfo(), "patient");
        test::SideConnection side(Db().ConnInfo());
        std::vector<test::Pending<Result<std::int64_t>>> pending;
        for (int i = 0; i < 3; ++i) {
            pending.push_back(runner_.Start(Value<std::int64_t>(
                *pool_, "SELECT count(*) FROM patient /* warm-probe */", Params())));
        }
        ASSERT_TRUE(PollUntil([&] { return side.Running("warm-probe") == 3; }));
        lock.Release();
        for (auto& p : pending) {
            ASSERT_TRUE(p.Get());
        }
    }
    ASSERT_EQ(pool_->OpenConnections(), 3U);

    cluster->Stop();
    cluster->Start();

    std::vector<std::string> failures;
    for (int i = 0; i < 5; ++i) {
        const auto one = runner_.Run(Value<std::int64_t>(*pool_, "SELECT $1::bigint", Params(i)));
        if (!one) {
            failures.push_back(one.error().message());
        } else {
            EXPECT_EQ(*one, i);
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 5 calls failed after the restart ("
                                  << 3 << " connections were idle), first: " << failures.front();
}

// With the server gone every call fails instead of hanging, more calls than the pool has
// connections included (a failed attempt must not keep its slot), and once the server is back
// the same pool serves again.
TEST_F(PoolTest, ServerDownGivesErrorsAndServiceResumesWhenItReturns) {
    auto cluster = test::ClusterControl::Find(Db());
    if (!cluster) {
        TALVORA_SKIP_OR_FAIL("TALVORA_TEST_PG_DATA is not set: the cluster cannot be stopped");
    }
    ASSERT_TRUE(runner_.Run(pool_->Ping()).ok());
    cluster->Stop();

    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const Error error = runner_.Run(pool_->Exec({}, "SELECT 1", Params()), 15s);
        EXPECT_TRUE(error.failed());
    }
    std::vector<test::Pending<Error>> burst;
    for (int i = 0; i < 30; ++i) {
        burst.push_back(runner_.Start(pool_->Ping()));
    }
    for (auto& p : burst) {
        EXPECT_TRUE(p.Get(15s).failed());
    }
    EXPECT_EQ(pool_->OpenConnections(), 0U);

    cluster->Start();
    const Error again = runner_.Run(pool_->Ping());
    EXPECT_TRUE(again.ok()) << again.message();
    const auto value = runner_.Run(Value<std::int64_t>(*pool_, "SELECT 42", Params()));
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, 42);
}

}  // namespace
}  // namespace talvora::pg
