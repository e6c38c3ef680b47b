// Start-up of the real binary: configuration failures, listening, and failures to listen.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/log/server_logger.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

// The standard logger's time stamp, "YYYY/MM/DD HH:MM:SS ".
constexpr std::string_view kStamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Joins the stamp, which already begins with `^`, to `message` and closes with `$`. `message` goes
// in unescaped, so callers can pass patterns such as `.*JWT_SECRET.*`, and any regex metacharacter
// meant literally must be escaped by the caller.
std::regex StampedLine(std::string_view message) {
    return std::regex(std::string(kStamp) + std::string(message) + "$");
}

// Built from the constants in the logger's header, so the expected text follows a version change
// without an edit here.
std::string Banner() {
    return std::string(http::kLayerName) + " v" + std::string(http::kLayerVersion);
}

std::string Show(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Runs as a plain TEST without database settings, because the configuration must fail before a
// database is needed.
TEST(StartupTest, RefusesToStartWithoutAJwtSecret) {
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> extra;
        // `nullopt` means that no `.env` is written at all, which is a different case from a file
        // holding an empty secret.
        std::optional<std::string> envFile;
    };
    const std::vector<Case> cases{
        {"unset", {{"SERVER_PORT", "0"}}, std::nullopt},
        {"empty", {{"SERVER_PORT", "0"}, {"JWT_SECRET", ""}}, std::nullopt},
        {"empty in the environment file too",
         {{"SERVER_PORT", "0"}, {"JWT_SECRET", ""}},
         "JWT_SECRET=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case keeps one case's `.env` from reaching the next. The file
        // has to be written before the child is spawned, since the child reads it at start-up.
        const TempDir dir;
        if (c.envFile) {
            dir.WriteFile(".env", *c.envFile);
        }
        ChildProcess child(
            SpawnOptions{ServiceBinary(), {}, ServiceEnvironment(c.extra), dir.Path()});
        const auto status = child.Wait(10s);
        // ASSERT rather than EXPECT, because the next check dereferences `status`.
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(status->ExitedWith(1)) << "exited " << status->exited << " code "
                                           << status->code << " signal " << status->signal;
        const auto errors = child.StderrLines();
        ASSERT_EQ(errors.size(), 1U) << Show(errors);
        EXPECT_TRUE(std::regex_match(errors[0],
                                     StampedLine("Failed to load configuration: .*JWT_SECRET.*")))
            << errors[0];
        // Comparing the raw text as well shows that the single line ended in a newline, which the
        // split lines cannot tell.
        EXPECT_EQ(child.Stderr(), errors[0] + "\n");
        // Not even the banner may appear: a configuration failure comes before anything is written
        // to standard output.
        EXPECT_EQ(child.Stdout(), "");
    }
}

// Past the configuration the service connects to its database before it listens.
class ServiceStartTest : public test::DatabaseTest {
  protected:
    // The service's environment: the test database, a JWT secret, and `extra` (which wins).
    [[nodiscard]] std::map<std::string, std::string> Environment(
        const std::map<std::string, std::string>& extra) const {
        // Layers are applied from weakest to strongest: database settings, then the secret, then
        // `extra`. Assigning through `[]` overwrites earlier entries, where `insert` would keep
        // them.
        auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
        environment["JWT_SECRET"] = "test-secret";
        for (const auto& [name, value] : extra) {
            environment[name] = value;
        }
        return environment;
    }
};

// Port 0 asks the system for a free port. Standard error therefore still reports the configured 0,
// while standard output must name the port really bound.
TEST_F(ServiceStartTest, ServesOnTheReportedPort) {
    const TempDir dir;
    RunningService service = StartService(dir.Path(), Environment({{"SERVER_PORT", "0"}}));
    ASSERT_TRUE(service.port.has_value()) << "stdout:\n"
                                          << service.process->Stdout() << "stderr:\n"
                                          << service.process->Stderr();
    ChildProcess& child = *service.process;

    // Taken before any request is sent: request log lines also go to standard output and would
    // displace the start-up line from `out.back()`.
    const auto out = child.StdoutLines();
    ASSERT_GE(out.size(), 2U);
    EXPECT_EQ(out.front(), Banner());
    // The match results point into the matched string, so `out` must stay alive and unchanged
    // until `started[1]` has been read.
    std::smatch started;
    ASSERT_TRUE(std::regex_match(
        out.back(), started, std::regex("^\xE2\x87\xA8 http server started on \\[::\\]:(\\d+)$")))
        << out.back();
    EXPECT_EQ(started[1].str(), std::to_string(*service.port));
    const auto errors = child.StderrLines();
    ASSERT_EQ(errors.size(), 1U) << Show(errors);
    EXPECT_TRUE(std::regex_match(errors[0], StampedLine("Server starting on port 0"))) << errors[0];

    // Both address families reach the one listener.
    struct Case {
        std::string_view address;
        std::string_view remoteIp;
        // Differs for each case so that the log search below cannot find the line of the earlier
        // request.
        std::string target;
    };
    const std::vector<Case> cases{{"127.0.0.1", "127.0.0.1", "/no-such-path/v4"},
                                  {"::1", "::1", "/no-such-path/v6"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        HttpConnection connection(c.address, *service.port);
        const HttpResponse response =
            connection.Exchange(MakeRequest("GET", c.target, {"User-Agent: startup-test"}));
        // Without a token every path but registration and sign-in is refused.
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.Header("Content-Type"), "application/json");
        EXPECT_TRUE(response.body.ends_with("}\n")) << response.body;

        // The log line may arrive later than the response, so the test waits for it instead of
        // reading the output once.
        const auto logged = child.WaitForStdoutLine(std::regex("\"uri\":\"" + c.target + "\""));
        ASSERT_TRUE(logged.has_value()) << child.Stdout();
        boost::system::error_code ec;
        const auto value = boost::json::parse(logged->line, ec);
        ASSERT_FALSE(ec) << logged->line;
        // `as_object` and `at` throw on a wrong type or a missing key, which GoogleTest reports as
        // a failure of this test.
        const auto& log = value.as_object();
        EXPECT_EQ(log.at("status").to_number<int>(), 401);
        EXPECT_EQ(log.at("method").as_string(), "GET");
        EXPECT_EQ(log.at("user_agent").as_string(), "startup-test");
        EXPECT_EQ(log.at("remote_ip").as_string(), c.remoteIp);
    }
    // A zero timeout only polls: no value means that the process is still running.
    EXPECT_FALSE(child.Wait(0ms).has_value()) << "the service ended";
    // Nothing more was written to standard error while serving.
    EXPECT_EQ(child.StderrLines().size(), 1U);
}

TEST_F(ServiceStartTest, EnvironmentFileFillsOnlyGaps) {
    const TempDir dir;
    // The process environment's SERVER_PORT wins over the file's unusable one; the secret
    // comes from the file.
    dir.WriteFile(".env", "JWT_SECRET=from-file\nSERVER_PORT=not-a-port\n");
    auto environment = Environment({{"SERVER_PORT", "0"}});
    // `Environment` always sets a secret, which would win over the file's. With it erased,
    // starting at all proves that the file was read, since the service exits without a secret.
    environment.erase("JWT_SECRET");
    RunningService service = StartService(dir.Path(), environment);
    ASSERT_TRUE(service.port.has_value()) << "stdout:\n"
                                          << service.process->Stdout() << "stderr:\n"
                                          << service.process->Stderr();
    HttpConnection connection("127.0.0.1", *service.port);
    EXPECT_EQ(connection.Exchange(MakeRequest("GET", "/no-such-path")).status, 401);
}

TEST_F(ServiceStartTest, FailsWhenItCannotListen) {
    // Holds its port until the test ends, so the port is still taken when the first case's child
    // tries to listen.
    const PortBlocker blocker;
    const std::string busy = std::to_string(blocker.Port());
    struct Case {
        std::string_view name;
        std::string port;
        std::string failure;  // a pattern for the text after "Failed to start server: "
    };
    // The `\b` after the port stops a longer number from matching: with 4000 busy, `:40001` does
    // not count.
    const std::vector<Case> cases{
        {"port in use", busy, ".*:" + busy + "\\b.*[Aa]ddress already in use.*"},
        {"not a port", "abc", ".*abc.*"},
        {"beyond the port range", "70000", ".*70000.*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        ChildProcess child(
            SpawnOptions{ServiceBinary(), {}, Environment({{"SERVER_PORT", c.port}}), dir.Path()});
        const auto status = child.Wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(status->ExitedWith(1)) << "exited " << status->exited << " code "
                                           << status->code << " signal " << status->signal;
        const auto errors = child.StderrLines();
        ASSERT_EQ(errors.size(), 2U) << Show(errors);
        // The port is logged as configured, before it is tried, so even `abc` and `70000` appear
        // in this line.
        EXPECT_TRUE(std::regex_match(errors[0], StampedLine("Server starting on port " + c.port)))
            << errors[0];
        EXPECT_TRUE(
            std::regex_match(errors[1], StampedLine("Failed to start server: " + c.failure)))
            << errors[1];
        const auto out = child.StdoutLines();
        // Guards `out.front()`, which is undefined on an empty vector.
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), Banner());
        // Unlike a configuration failure, this one comes after the banner, but the line announcing
        // a started server must never be printed.
        EXPECT_EQ(child.Stdout().find("http server started"), std::string::npos) << child.Stdout();
    }
}

}  // namespace
}  // namespace talvora::test
