// Statements prepared once per connection: what the server holds for a session, the names texts
// get, failed prepares, and a fresh connection after the old one was ended.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::pg {
namespace {

namespace asio = boost::asio;
using test::AsyncRunner;

constexpr std::string_view kListing =
    "SELECT id, patient_id, date_time FROM appointment WHERE patient_id = $1";
// What the session holds prepared, as "name: text" lines in the order of the texts.
constexpr std::string_view kHeld =
    "SELECT coalesce(string_agg(name || ': ' || statement, E'\\n' ORDER BY statement), '') "
    "FROM pg_prepared_statements";

std::string NameOf(std::string_view sql) {
    std::array<char, 18> name{};
    static_cast<void>(std::snprintf(name.data(), name.size(), "s%016llx",
                                    static_cast<unsigned long long>(StatementKey(sql))));
    return name.data();
}

asio::awaitable<Result<std::string>> Text(Pool& pool, std::string_view sql, Params params = {}) {
    std::string value;
    Error error = co_await pool.QueryRow({}, sql, std::move(params), value);
    if (error.failed()) {
        co_return error;
    }
    co_return value;
}

asio::awaitable<Result<std::int64_t>> Count(Pool& pool, std::string_view sql, Params params) {
    auto rows = co_await pool.Query({}, sql, std::move(params));
    if (!rows) {
        co_return rows.error();
    }
    co_return rows->Count();
}

class PreparedStatementsTest : public test::DatabaseTest {
  protected:
    // A pool of one connection, so every call meets the same session. The first comes from the
    // service's own settings; later ones are made directly, since the start-up check runs the
    // loop itself and so only works before the runner's threads do.
    std::shared_ptr<Pool> OneConnection(bool prepared) {
        std::shared_ptr<Pool> pool;
        if (!started_) {
            config::Config cfg;
            cfg.Database = Db().Settings();
            cfg.Database.PreparedStatements = prepared;
            cfg.JWT.Secret = "prepared-test-secret";
            auto opened = database::NewPostgresConnection(cfg, runner_.Io(), runner_.Workers());
            if (!opened) {
                ADD_FAILURE() << opened.error().message();
                return nullptr;
            }
            pool = *opened;
        } else {
            pool =
                std::make_shared<Pool>(database::ConnectionString(Db().Settings()),
                                       Executors{runner_.Io().get_executor(), runner_.Workers()});
            pool->UsePreparedStatements(prepared);
        }
        pool->SetMaxOpenConns(1);
        return pool;
    }

    template <typename T>
    T Run(asio::awaitable<T> task) {
        started_ = true;
        return runner_.Start(std::move(task)).Get();
    }

    AsyncRunner runner_;
    bool started_ = false;
};

// Run three times, the listing is prepared once, under the name its text gives on any
// connection; with prepared statements off the session holds nothing.
TEST_F(PreparedStatementsTest, EachTextIsPreparedOncePerConnectionUnderItsOwnName) {
    struct Case {
        const char* name;
        bool prepared;
        std::string held;
    };
    const std::vector<Case> cases = {
        {"on", true,
         NameOf(kHeld) + ": " + std::string(kHeld) + "\n" + NameOf(kListing) + ": " +
             std::string(kListing)},
        {"off", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pool = OneConnection(c.prepared);
        ASSERT_NE(pool, nullptr);
        for (int run = 0; run < 3; ++run) {
            const auto listed = Run(Count(*pool, kListing, Params(std::int64_t{1})));
            ASSERT_TRUE(listed.ok()) << listed.error().message();
        }
        const auto held = Run(Text(*pool, kHeld));
        ASSERT_TRUE(held.ok()) << held.error().message();
        EXPECT_EQ(*held, c.held);
    }
}

// A text the server refuses fails the call with the same error whether prepared or not, leaves
// the connection serving, and is refused again on the next run rather than taken as prepared.
TEST_F(PreparedStatementsTest, FailedPrepareKeepsTheConnectionAndItsError) {
    constexpr std::string_view kBroken = "SELECT no_such_column FROM appointment WHERE id = $1";
    for (const bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "sent as text");
        const auto pool = OneConnection(prepared);
        ASSERT_NE(pool, nullptr);
        const auto before = Run(Text(*pool, "SELECT pg_backend_pid()::text"));
        ASSERT_TRUE(before.ok()) << before.error().message();
        for (int run = 0; run < 2; ++run) {
            const auto refused = Run(Count(*pool, kBroken, Params(std::int64_t{1})));
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message(),
                      "ERROR: column \"no_such_column\" does not exist (SQLSTATE 42703)");
            const auto listed = Run(Count(*pool, kListing, Params(std::int64_t{1})));
            EXPECT_TRUE(listed.ok()) << listed.error().message();
        }
        // A value the statement cannot take fails at binding, after a good prepare.
        const auto badValue = Run(Count(*pool, kListing, Params("abc")));
        ASSERT_FALSE(badValue.ok());
        EXPECT_EQ(badValue.error().message(),
                  "ERROR: invalid input syntax for type bigint: \"abc\" (SQLSTATE 22P02)");
        const auto after = Run(Text(*pool, "SELECT pg_backend_pid()::text"));
        ASSERT_TRUE(after.ok()) << after.error().message();
        EXPECT_EQ(*after, *before) << "the connection was replaced";
    }
}

// A connection the server ended is replaced by one that prepares its statements afresh.
TEST_F(PreparedStatementsTest, NewConnectionPreparesAfresh) {
    const auto pool = OneConnection(true);
    ASSERT_NE(pool, nullptr);
    const auto listed = Run(Count(*pool, kListing, Params(std::int64_t{1})));
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    const auto pid = Run(Text(*pool, "SELECT pg_backend_pid()::text"));
    ASSERT_TRUE(pid.ok()) << pid.error().message();

    test::SideConnection side(Db().ConnInfo());
    side.Exec("SELECT pg_terminate_backend($1::int)", {*pid});
    ASSERT_TRUE(test::PollUntil([&] {
        return side.Int("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {*pid}) == 0;
    }));
    // The pool notices a close only once it has arrived; a call lent the connection before
    // that fails with it, as any call on a connection the server ends.
    static_cast<void>(Run(Count(*pool, kListing, Params(std::int64_t{1}))));
    for (int run = 0; run < 2; ++run) {
        const auto again = Run(Count(*pool, kListing, Params(std::int64_t{1})));
        EXPECT_TRUE(again.ok()) << again.error().message();
    }
    const auto newPid = Run(Text(*pool, "SELECT pg_backend_pid()::text"));
    ASSERT_TRUE(newPid.ok()) << newPid.error().message();
    EXPECT_NE(*newPid, *pid);
}

}  // namespace
}  // namespace talvora::pg
