// The operations listener (health, readiness, metrics) and the graceful stop, on the real
// binary over the test database.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/utils/jwt.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch_database.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

// The standard logger's time stamp, "YYYY/MM/DD HH:MM:SS ".
constexpr std::string_view kStamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// The guard's whole answer, newline included, because the tests compare the body byte for byte.
constexpr std::string_view kInvalidToken =
    "{\"message\":\"Token inválido ou expirado\",\"code\":401}\n";

// `message` goes into the pattern unescaped, so a caller can pass groups and wildcards but has to
// escape literal dots itself. The stamp captures nothing, so the first group in `message` is group
// 1 of the match.
std::regex StampedLine(std::string_view message) {
    return std::regex(std::string(kStamp) + std::string(message) + "$");
}

// Joins the lines one per row for a failure message, so a wrong line count also shows what was
// logged.
std::string Show(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Opens a connection of its own and asks the server to close it after the answer, so no kept-alive
// connection carries over from one request to the next.
HttpResponse Get(std::uint16_t port, std::string_view target) {
    HttpConnection connection("127.0.0.1", port);
    return connection.Exchange(MakeRequest("GET", target, {"Connection: close"}));
}

// A unique address per call, so that tests sharing the database never collide.
std::string UniqueEmail(std::string_view who) {
    // The counter separates calls within one process, while the process id and the clock separate
    // runs that meet in one database. UniqueEmail("graceful") in process 4242 gives
    // "graceful-4242-1-<ticks>@example.com" on the first call. The counter is a plain int, so
    // calls belong on one thread.
    static int counter = 0;
    return std::string(who) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
           "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
           "@example.com";
}

// The password has to stay the same as in LoginRequest, or the sign-ins that follow a registration
// get no token. The address is pasted in without JSON escaping, so it may hold no quote or
// backslash.
std::string RegisterBody(std::string_view email) {
    return "{\"name\":\"Ana\",\"email\":\"" + std::string(email) + "\",\"password\":\"s3cret!\"}";
}

// Returns the request's text instead of sending it, so that a test can send several sign-ins first
// and read their answers later.
std::string LoginRequest(std::string_view email) {
    return MakeRequest("POST", "/login", {"Content-Type: application/json"},
                       "{\"email\":\"" + std::string(email) + "\",\"password\":\"s3cret!\"}");
}

// Runs `command` through the shell, bounded in time; its exit status.
std::optional<ExitStatus> RunShell(const TempDir& dir, const std::string& command) {
    // The shell starts in `dir`, so relative file names in `command` refer to files the test wrote
    // there. There is no exit status if the command is still running after 30 seconds.
    ChildProcess child(SpawnOptions{"/bin/sh", {"-c", command}, ServiceEnvironment(), dir.Path()});
    return child.Wait(30s);
}

// Tests build the settings with Environment, then start a process of their own in a fresh
// temporary directory, so that ports, logs and files are not shared between them. What they do
// share is the database behind Db().
class OperationsTest : public test::DatabaseTest {
  protected:
    // The service's environment: `database`, a JWT secret, a public port of the system's
    // choosing, and `extra` (which wins).
    static std::map<std::string, std::string> Environment(
        std::map<std::string, std::string> database,
        const std::map<std::string, std::string>& extra) {
        auto environment = ServiceEnvironment(std::move(database));
        environment["JWT_SECRET"] = "test-secret";
        environment["SERVER_PORT"] = "0";
        // Applied last and by assignment, so an entry here replaces a default of the same name;
        // insert() would keep the default.
        for (const auto& [name, value] : extra) {
            environment[name] = value;
        }
        return environment;
    }

    // For tests on the fixture's own database. A test that needs another one passes its settings
    // to the static overload.
    [[nodiscard]] std::map<std::string, std::string> Environment(
        const std::map<std::string, std::string>& extra) const {
        return Environment(DatabaseEnvironment(Db()), extra);
    }

    // Both ports stay 0 unless both listeners came up, so a test has to assert that a port is not
    // 0 before it connects.
    struct Started {
        RunningService service;
        std::uint16_t publicPort = 0;
        std::uint16_t opsPort = 0;
    };

    // Starts the service with the operations listener on a port of the system's choosing.
    static Started StartWithOps(const TempDir& dir,
                                const std::map<std::string, std::string>& environment) {
        auto withOps = environment;
        // Set after the caller's settings are copied, so it replaces an ADMIN_PORT given there.
        withOps["ADMIN_PORT"] = "0";
        Started started{StartService(dir.Path(), withOps)};
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning Started cannot do. The failure reaches the caller as ports left at 0.
        EXPECT_TRUE(started.service.port.has_value()) << started.service.process->Stderr();
        const auto line = started.service.process->WaitForStderrLine(
            StampedLine(R"(Operations listener on 127\.0\.0\.1:(\d+))"));
        EXPECT_TRUE(line.has_value()) << started.service.process->Stderr();
        // Sets both ports or neither, so checking one of them in the test covers the other.
        if (started.service.port && line) {
            started.publicPort = *started.service.port;
            started.opsPort = static_cast<std::uint16_t>(std::stoi(line->groups[1]));
        }
        return started;
    }
};

TEST_F(OperationsTest, LivenessReadinessAndMetricsOnTheOperationsPort) {
    const TempDir dir;
    Started started = StartWithOps(dir, Environment({}));
    ASSERT_NE(started.opsPort, 0);

    struct Case {
        std::string_view target;
        int status;
        // Without a body here, neither the body nor the content type is checked; the 404 row pins
        // only its status.
        std::optional<std::string_view> body;
    };
    const std::vector<Case> cases{
        {"/livez", 200, "ok\n"},
        {"/readyz", 200, "ok\n"},
        {"/no-such-path", 404, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse answer = Get(started.opsPort, c.target);
        EXPECT_EQ(answer.status, c.status);
        if (c.body) {
            EXPECT_EQ(answer.body, *c.body);
            EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
        }
    }

    // A request on the public port shows up under its route pattern, method and status.
    for (int i = 0; i < 3; ++i) {
        // No token is sent, so the guard refuses the request; the checks below show that refused
        // requests are counted under their route too.
        EXPECT_EQ(Get(started.publicPort, "/appointments").status, 401);
    }
    // A request is counted just after its answer is sent: the scrape waits for the third.
    HttpResponse metrics;
    // Scrapes again until the count reaches 3 or five seconds have passed. On a timeout the last
    // answer goes on to the checks below, whose messages then print what was missing.
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
        metrics = Get(started.opsPort, "/metrics");
    } while (metrics.body.find(R"(route="/appointments",status="401"} 3)") == std::string::npos &&
             std::chrono::steady_clock::now() < until);
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Looked up as substrings. Where the value depends on the run, as with memory or open files,
    // only the TYPE line or the series name is expected.
    for (const std::string_view series : {
             R"(talvora_http_requests_total{method="GET",route="/appointments",status="401"} 3)",
             R"(talvora_http_request_duration_seconds_count{method="GET",route="/appointments"} 3)",
             "# TYPE talvora_http_request_duration_seconds histogram",
             "# TYPE talvora_http_open_connections gauge",
             "# TYPE talvora_password_hash_queue gauge",
             "# TYPE talvora_password_hash_queue_limit gauge",
             "talvora_password_hash_refused_total 0",
             "talvora_hashing_children_started_total 1",
             R"(talvora_db_pool_connections{state="open"} )",
             "# TYPE talvora_db_pool_waiters gauge",
             "# TYPE talvora_db_errors_total counter",
             "# TYPE talvora_db_cancellations_total counter",
             "# TYPE process_resident_memory_bytes gauge",
             "# TYPE process_open_fds gauge",
         }) {
        EXPECT_NE(metrics.body.find(series), std::string::npos) << series << "\n" << metrics.body;
    }
    // Requests to the operations port are not counted as the public port's.
    EXPECT_EQ(metrics.body.find("route=\"/livez\""), std::string::npos);

    dir.WriteFile("metrics.txt", metrics.body);
    // Both output streams go to a file so that the failure message can show the complaint. A
    // missing promtool fails the test as well, since the shell then exits with 127.
    const auto lint = RunShell(dir, "promtool check metrics < metrics.txt > promtool.txt 2>&1");
    ASSERT_TRUE(lint.has_value());
    EXPECT_TRUE(lint->ExitedWith(0)) << ReadFile(dir.Path() / "promtool.txt");
}

TEST_F(OperationsTest, PublicPortAnswersOperationsPathsAsAnyOtherUnknownPath) {
    struct Setting {
        std::string_view name;
        std::map<std::string, std::string> extra;
    };
    // Run with and without the listener, because turning it on must not open these paths on the
    // public port.
    const std::vector<Setting> settings{{"no operations listener", {}},
                                        {"operations listener", {{"ADMIN_PORT", "0"}}}};
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const TempDir dir;
        RunningService service = StartService(dir.Path(), Environment(setting.extra));
        ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
        for (const std::string_view target : {"/livez", "/readyz", "/metrics"}) {
            SCOPED_TRACE(target);
            const HttpResponse answer = Get(*service.port, target);
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.body, kInvalidToken);
        }
    }
}

TEST_F(OperationsTest, NoOperationsListenerUnlessAPortIsSet) {
    const TempDir dir;
    RunningService service = StartService(dir.Path(), Environment({}));
    ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
    const auto errors = service.process->StderrLines();
    // A started operations listener would log a second line, so exactly one line shows that none
    // was opened.
    ASSERT_EQ(errors.size(), 1U) << Show(errors);
    // The line names the configured SERVER_PORT, which is 0, and not the port the system picked.
    EXPECT_TRUE(std::regex_match(errors[0], StampedLine("Server starting on port 0")));
}

TEST_F(OperationsTest, OperationsListenerThatCannotBindStopsTheStart) {
    // Declared before the child so that it outlives it and the port stays taken for the whole run.
    const PortBlocker blocker;
    const TempDir dir;
    // Spawned directly and waited for, because this process is expected to end by itself instead
    // of serving.
    ChildProcess child(SpawnOptions{
        ServiceBinary(),
        {},
        Environment({{"ADMIN_PORT", std::to_string(blocker.Port())}, {"ADMIN_ADDRESS", "::"}}),
        dir.Path()});
    const auto status = child.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->ExitedWith(1));
    const auto errors = child.StderrLines();
    // The failure is the only line: the start stopped before "Server starting" was logged.
    ASSERT_EQ(errors.size(), 1U) << Show(errors);
    EXPECT_TRUE(
        std::regex_search(errors[0], StampedLine("Failed to start operations listener: .*")))
        << errors[0];
}

TEST_F(OperationsTest, ReadinessFailsOnceTheDatabaseIsGone) {
    // Optional, so that the test can drop the database halfway through by resetting it.
    std::optional<test::ScratchDatabase> scratch;
    scratch.emplace(Db(), std::initializer_list<std::string_view>{});
    const auto settings = scratch->Settings();
    const std::map<std::string, std::string> database{
        {"DB_HOST", settings.Host}, {"DB_PORT", settings.Port}, {"DB_USER", settings.User},
        {"DB_PASSWORD", ""},        {"DB_NAME", settings.Name}, {"DB_SSLMODE", "disable"}};
    const TempDir dir;
    Started started = StartWithOps(dir, Environment(database, {}));
    ASSERT_NE(started.opsPort, 0);
    // Ready at first, so the 503 further down can be put down to the loss of the database.
    EXPECT_EQ(Get(started.opsPort, "/readyz").status, 200);

    scratch.reset();  // drops the database, ending the service's sessions in it

    const HttpResponse answer = Get(started.opsPort, "/readyz");
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(answer.body.starts_with("not ready: database: ")) << answer.body;
    // The first newline is also the last character, so the database's error text takes up a single
    // line.
    EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << answer.body;
    // Liveness does not depend on the database; a process that merely lost it still counts as
    // alive.
    EXPECT_EQ(Get(started.opsPort, "/livez").status, 200);
}

TEST_F(OperationsTest, StopSignalEndsTheProcessAtOnceWithoutAGrace) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const TempDir dir;
        // SHUTDOWN_GRACE is not among the settings given here, which is what sets this test apart
        // from the graceful ones below.
        RunningService service = StartService(dir.Path(), Environment({}));
        ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
        service.process->Signal(signal);
        const auto status = service.process->Wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running";
        // The process was ended by the signal itself and did not exit with a code, so the status
        // carries the signal's number.
        EXPECT_FALSE(status->exited);
        EXPECT_EQ(status->signal, signal);
        // Just the starting line: no message about stopping follows it.
        EXPECT_EQ(service.process->StderrLines().size(), 1U) << service.process->Stderr();
    }
}

TEST_F(OperationsTest, GracefulStopFinishesRequestsInFlightAndExitsZero) {
    const TempDir dir;
    // The grace is longer than the 15 seconds the test waits for the exit, so a stop that sat out
    // the whole grace would fail.
    Started started = StartWithOps(dir, Environment({{"SHUTDOWN_GRACE", "20s"}}));
    ASSERT_NE(started.opsPort, 0);
    ChildProcess& child = *started.service.process;

    const std::string email = UniqueEmail("graceful");
    HttpConnection registrar("127.0.0.1", started.publicPort);
    ASSERT_EQ(registrar
                  .Exchange(MakeRequest("POST", "/register", {"Content-Type: application/json"},
                                        RegisterBody(email)))
                  .status,
              201);
    // Kept open and idle: the stop closes it without waiting for the grace.
    HttpConnection idle("127.0.0.1", started.publicPort);
    // One finished exchange first, so that the connection is idle between requests and not merely
    // newly opened.
    EXPECT_EQ(idle.Exchange(MakeRequest("GET", "/appointments")).status, 401);

    // Sign-ins hash with bcrypt on two cores: several take a good part of a second together.
    constexpr int kSignIns = 6;
    std::vector<HttpConnection> signIns;
    for (int i = 0; i < kSignIns; ++i) {
        signIns.emplace_back("127.0.0.1", started.publicPort);
        // Only sends. The answers are read after the signal, which keeps these requests in flight
        // while the stop begins.
        signIns.back().Send(LoginRequest(email));
    }
    std::this_thread::sleep_for(20ms);  // lets the requests arrive before the signal
    child.Signal(SIGTERM);

    // Readiness turns 503 while the sign-ins are still being answered.
    std::optional<HttpResponse> notReady;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Answers from before the stop took hold may still be 200 and are passed over; the first 503
    // ends the loop.
    while (!notReady && std::chrono::steady_clock::now() < until) {
        HttpResponse answer = Get(started.opsPort, "/readyz");
        if (answer.status == 503) {
            notReady = answer;
        }
    }
    ASSERT_TRUE(notReady.has_value());
    EXPECT_EQ(notReady->body, "not ready: stopping\n");

    for (HttpConnection& connection : signIns) {
        const HttpResponse answer = connection.ReadResponse();
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_NE(answer.body.find("\"token\""), std::string::npos) << answer.body;
        // The sign-ins did not ask for the connection to be closed, so it is the stop that closes
        // it after the answer.
        EXPECT_TRUE(connection.PeerClosed());
    }
    EXPECT_TRUE(idle.PeerClosed());

    const auto status = child.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->ExitedWith(0))
        << "exited " << status->exited << " code " << status->code << " signal " << status->signal;
    const auto errors = child.StderrLines();
    // Two lines from the start, one per listener, and the stop's own line last.
    ASSERT_EQ(errors.size(), 3U) << Show(errors);
    EXPECT_TRUE(std::regex_match(errors[2], StampedLine("Server stopped gracefully"))) << errors[2];
}

// A listing's database connection waits a moment for more reads before it goes back to the
// pool. A stop right behind the listing still ends that session with the protocol's goodbye: the
// server counts a session whose client vanished without one as abandoned.
TEST_F(OperationsTest, GracefulStopSaysGoodbyeToEveryDatabaseSession) {
    test::ScratchDatabase scratch(
        Db(), {"CREATE TABLE appointment (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
               "patient_id bigint NOT NULL, date_time timestamptz NOT NULL)",
               "INSERT INTO appointment (patient_id, date_time) VALUES (1, now())"});
    // Clears the session's statistics snapshot first, so that a later call cannot return the
    // counts of an earlier one.
    const auto abandoned = [&scratch] {
        scratch.Side().Exec("SELECT pg_stat_clear_snapshot()");
        return scratch.Side().Int(
            "SELECT sessions_abandoned FROM pg_stat_database WHERE datname = current_database()");
    };
    // Leaves out the side connection's own session, so 0 means that the service has no session
    // left in this database.
    const auto othersInDatabase = [&scratch] {
        return scratch.Side().Int(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
            "pg_backend_pid()");
    };
    // Taken before the service starts, so that a later rise comes from the sessions opened since.
    const std::int64_t before = abandoned();

    const TempDir dir;
    auto environment = Environment({{"SHUTDOWN_GRACE", "20s"}});
    // Replaces the fixture's database by the scratch one, so the counters read there concern this
    // test alone.
    environment["DB_NAME"] = scratch.Name();
    Started started = StartWithOps(dir, environment);
    ASSERT_NE(started.publicPort, 0);
    ChildProcess& child = *started.service.process;

    // Signed with the same secret that Environment sets, for patient 1, who owns the seeded row.
    // This spares a registration, for which the scratch database has no table.
    const std::string bearer =
        "Authorization: Bearer " + utils::GenerateJWT(1, "test-secret").value();
    HttpConnection client("127.0.0.1", started.publicPort);
    const HttpResponse listing = client.Exchange(MakeRequest("GET", "/appointments", {bearer}));
    ASSERT_EQ(listing.status, 200) << listing.body;
    client.Close();
    // No pause before the signal: with one, the connection could already be back in the pool and
    // the case under test would be missed.
    child.Signal(SIGTERM);

    const auto status = child.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->ExitedWith(0)) << child.Stderr();
    // The sessions end once their server processes have read the goodbye or the closed socket.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (othersInDatabase() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    // Fatal, because a session still open could yet be counted as abandoned and the comparison
    // below would prove nothing.
    ASSERT_EQ(othersInDatabase(), 0);
    EXPECT_EQ(abandoned(), before);
}

}  // namespace
}  // namespace talvora::test
