// The service behind a connection pooler in transaction mode. Such a pooler runs each
// transaction on whichever server connection is free, so a statement prepared by one client is
// unknown to, or clashes with, what another client finds on the same server connection: with
// DB_PREPARED_STATEMENTS=false every path works, and with prepared statements on the clash
// shows at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/infrastructure/database/postgres.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "support/api_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> Installed(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates) {
        if (::access(path, X_OK) == 0) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

std::optional<std::string> PoolerBinary() {
    return Installed({"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer"});
}

// A pooler in transaction mode on a free loopback port in front of the test database, with a
// single server connection, so that the transactions of every client share it. It refuses to
// run as root, so as root it runs as the postgres OS user, as the test cluster does.
class TransactionPooler {
  public:
    TransactionPooler(const std::string& binary, const test::TestDatabase& db) : db_(db) {
        // The postgres OS user must read the settings.
        std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755));
        dir_.WriteFile("users.txt", "\"" + db.user + "\" \"\"\n");
        for (int attempt = 0; attempt < 3 && !listening_; ++attempt) {
            port_ = test::ClosedPort();
            dir_.WriteFile("pooler.ini", Settings());
            std::filesystem::permissions(dir_.Path() / "pooler.ini", std::filesystem::perms(0644));
            std::filesystem::permissions(dir_.Path() / "users.txt", std::filesystem::perms(0644));
            SpawnOptions options{.program = binary,
                                 .arguments = {(dir_.Path() / "pooler.ini").string()},
                                 .environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                                 .workingDirectory = dir_.Path()};
            if (::geteuid() == 0) {
                const auto runuser = Installed({"/usr/sbin/runuser", "/sbin/runuser"});
                if (!runuser) {
                    throw std::runtime_error("running as root and runuser is not installed");
                }
                options.arguments.insert(options.arguments.begin(),
                                         {"-u", "postgres", "--", binary});
                options.program = *runuser;
            }
            process_ = std::make_unique<ChildProcess>(options);
            listening_ = WaitUntilAccepting();
        }
    }

    TransactionPooler(const TransactionPooler&) = delete;
    TransactionPooler& operator=(const TransactionPooler&) = delete;
    // Run through runuser as root, the pooler is runuser's child: a kill of runuser alone would
    // leave it running, while a stop signal is passed on to it.
    ~TransactionPooler() {
        if (process_ && !process_->Wait(0ms)) {
            process_->Signal(SIGTERM);
            static_cast<void>(process_->Wait(5s));
        }
    }

    [[nodiscard]] bool Listening() const { return listening_; }
    [[nodiscard]] std::string Describe() const {
        return process_ ? "pooler standard error:\n" + process_->Stderr() : "pooler not started";
    }
    // The service's settings for the database through the pooler.
    [[nodiscard]] config::DatabaseConfig Settings(bool prepared) const {
        config::DatabaseConfig settings = db_.Settings();
        settings.Host = "127.0.0.1";
        settings.Port = std::to_string(port_);
        settings.PreparedStatements = prepared;
        return settings;
    }

  private:
    [[nodiscard]] std::string Settings() const {
        return "[databases]\n" + db_.name + " = host=" + db_.host + " port=" + db_.port +
               " dbname=" + db_.name +
               "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) +
               "\nunix_socket_dir =\nauth_type = trust\nauth_file = " +
               (dir_.Path() / "users.txt").string() +
               "\npool_mode = transaction\ndefault_pool_size = 1\nmin_pool_size = 0\n"
               "max_client_conn = 100\nlogfile =\npidfile =\n";
    }

    bool WaitUntilAccepting() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (process_->Wait(0ms)) {
                return false;  // it ended: most likely the port was taken meanwhile
            }
            try {
                test::SideConnection probe(ConnInfo());
                return true;
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(50ms);
            }
        }
        return false;
    }

    [[nodiscard]] std::string ConnInfo() const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + db_.user +
               " dbname=" + db_.name + " sslmode=disable connect_timeout=2";
    }

    test::TestDatabase db_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    bool listening_ = false;
};

class PoolerTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const auto binary = PoolerBinary();
        if (!binary) {
            TALVORA_SKIP_OR_FAIL("pgbouncer is not installed");
        }
        pooler_ = std::make_unique<TransactionPooler>(*binary, Db());
        ASSERT_TRUE(pooler_->Listening()) << pooler_->Describe();
        side_.emplace(Db().ConnInfo());
        side_->Exec("TRUNCATE patient, appointment RESTART IDENTITY CASCADE");
    }

    void TearDown() override {
        if (HasFailure() && pooler_) {
            std::cerr << pooler_->Describe();
        }
    }

    std::unique_ptr<TransactionPooler> pooler_;
    std::optional<test::SideConnection> side_;
};

// The count of a patient's appointments, read through a pool of the service's own kind.
boost::asio::awaitable<Result<std::int64_t>> CountAppointments(pg::Pool& pool) {
    std::int64_t count = 0;
    Error error = co_await pool.QueryRow(async::CancelToken::Background(),
                                         "SELECT count(*) FROM appointment WHERE patient_id = $1",
                                         pg::Params(std::int64_t{1}), count);
    if (error.failed()) {
        co_return error;
    }
    co_return count;
}

// Two clients of the pooler run the same statement one after the other; both land on its one
// server connection. Prepared, the second client's prepare names a statement the first already
// left there; sent as text, both are answered.
TEST_F(PoolerTest, SecondClientOnTheServerConnectionClashesOnlyWhenPrepared) {
    struct Case {
        std::string_view name;
        bool prepared;
        bool secondAnswered;
    };
    constexpr Case kCases[] = {
        {"sent as text", false, true},
        {"prepared", true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        test::AsyncRunner runner;
        std::vector<std::shared_ptr<pg::Pool>> clients;
        for (int i = 0; i < 2; ++i) {
            auto opened = database::NewPostgresConnection(ConfigFor(pooler_->Settings(c.prepared)),
                                                          runner.Io(), runner.Workers());
            ASSERT_TRUE(opened) << opened.error().message();
            clients.push_back(*opened);
        }
        const auto first = runner.Start(CountAppointments(*clients[0])).Get();
        ASSERT_TRUE(first.ok()) << first.error().message();
        EXPECT_EQ(*first, 0);

        const auto second = runner.Start(CountAppointments(*clients[1])).Get();
        EXPECT_EQ(second.ok(), c.secondAnswered);
        if (!c.secondAnswered && !second.ok()) {
            const auto* refused = second.error().as<pg::ServerError>();
            ASSERT_NE(refused, nullptr) << second.error().message();
            EXPECT_EQ(refused->sqlstate, "42P05");  // duplicate prepared statement
        }
        // A failed prepare leaves the connection usable: the first client is still answered.
        const auto again = runner.Start(CountAppointments(*clients[0])).Get();
        EXPECT_TRUE(again.ok()) << again.error().message();
    }
}

// Booking (clash test and insert) and listing through the pooler, from several connections at
// once, with prepared statements off.
TEST_F(PoolerTest, ServiceBooksAndListsThroughThePoolerWithPreparedStatementsOff) {
    TempDir dir;
    const config::DatabaseConfig settings = pooler_->Settings(false);
    auto environment = ServiceEnvironment({{"DB_HOST", settings.Host},
                                           {"DB_PORT", settings.Port},
                                           {"DB_USER", settings.User},
                                           {"DB_NAME", settings.Name},
                                           {"DB_SSLMODE", "disable"},
                                           {"DB_PREPARED_STATEMENTS", "false"},
                                           {"JWT_SECRET", "pooler-test-secret"},
                                           {"SERVER_PORT", "0"},
                                           {"PGTZ", "UTC"}});
    const RunningService service = StartService(dir.Path(), environment);
    ASSERT_TRUE(service.port) << service.process->Stderr();
    const auto call = [&](std::string_view method, std::string_view target, std::string_view token,
                          std::string_view body) {
        std::vector<std::string> headers{"Content-Type: application/json"};
        if (!token.empty()) {
            headers.push_back("Authorization: Bearer " + std::string(token));
        }
        HttpConnection connection("127.0.0.1", *service.port);
        return connection.Exchange(MakeRequest(method, target, headers, body));
    };

    ASSERT_EQ(call("POST", "/register", {},
                   R"({"name":"Ana","email":"ana@example.com","password":"s3cret!"})")
                  .status,
              201);
    const auto token =
        TokenOf(call("POST", "/login", {}, R"({"email":"ana@example.com","password":"s3cret!"})"));
    ASSERT_TRUE(token);

    const std::string booking = R"({"date_time":"2030-06-01T13:00:00Z"})";
    const HttpResponse booked = call("POST", "/appointments", *token, booking);
    EXPECT_EQ(booked.status, 201);
    EXPECT_EQ(booked.body, answer::kBooked);
    const HttpResponse clash = call("POST", "/appointments", *token, booking);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.body, answer::kAppointmentConflict);
    EXPECT_EQ(
        call("POST", "/appointments", *token, R"({"date_time":"2030-06-02T08:00:00Z"})").status,
        201);

    // Listings at once, so the service's pool opens several connections to the pooler.
    const std::string expected =
        "[{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T13:00:00Z\"},"
        "{\"id\":2,\"patient_id\":1,\"date_time\":\"2030-06-02T08:00:00Z\"}]\n";
    std::vector<std::thread> listers;
    std::vector<HttpResponse> listed(8);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        listers.emplace_back([&, i] {
            try {
                listed[i] = call("GET", "/appointments", *token, {});
            } catch (const std::exception& fault) {
                listed[i].body = fault.what();
            }
        });
    }
    for (auto& lister : listers) {
        lister.join();
    }
    for (const HttpResponse& answer : listed) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, expected);
    }
    EXPECT_EQ(side_->Int("SELECT count(*) FROM appointment"), 2);
}

}  // namespace
}  // namespace talvora::test
