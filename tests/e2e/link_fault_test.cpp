// The real binary over failing database links: start-up with host lists and with a silent
// host, serving while the database is silent and after it returns, and database texts that
// must not be cut short or reach a terminal raw.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/utils/jwt.hpp"
#include "support/fault_relay.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

using test::FaultRelay;
using test::LinkFault;

constexpr std::string_view kSecret = "link-fault-e2e-secret";
constexpr std::string_view kStamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string Show(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class LinkFaultServiceTest : public test::DatabaseTest {
  protected:
    // The service's environment: the test database, the secret, any free port, and `extra`.
    [[nodiscard]] std::map<std::string, std::string> Environment(
        const std::map<std::string, std::string>& extra) const {
        auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
        environment["JWT_SECRET"] = std::string(kSecret);
        environment["SERVER_PORT"] = "0";
        for (const auto& [name, value] : extra) {
            environment[name] = value;
        }
        return environment;
    }

    [[nodiscard]] std::uint16_t DatabasePort() const {
        return static_cast<std::uint16_t>(std::stoi(Db().port));
    }

    static std::string Bearer(std::int64_t patientID) {
        return "Authorization: Bearer " + utils::GenerateJWT(patientID, kSecret).value();
    }

    static HttpResponse Call(std::uint16_t port, std::string_view method, std::string_view target,
                             const std::vector<std::string>& headers = {},
                             std::string_view body = {}) {
        HttpConnection connection("127.0.0.1", port);
        return connection.Exchange(MakeRequest(method, target, headers, body));
    }
};

// Every host the list names is tried in turn, at start-up and for every later connection; when
// none answers, start-up ends at once with the fatal line.
TEST_F(LinkFaultServiceTest, StartUpFollowsHostLists) {
    const std::string closed = std::to_string(test::ClosedPort());
    const std::string otherClosed = std::to_string(test::ClosedPort());
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        bool serves;
    };
    const std::vector<Case> cases = {
        {"first refuses, second is up", "127.0.0.1,127.0.0.1", closed + "," + Db().port, true},
        {"both refuse", "127.0.0.1,127.0.0.1", closed + "," + otherClosed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto environment = Environment({{"DB_HOST", c.host}, {"DB_PORT", c.port}});
        if (!c.serves) {
            ChildProcess child(SpawnOptions{ServiceBinary(), {}, environment, dir.Path()});
            const auto status = child.Wait(10s);
            ASSERT_TRUE(status.has_value()) << "start-up hangs";
            EXPECT_TRUE(status->ExitedWith(1));
            const auto errors = child.StderrLines();
            ASSERT_EQ(errors.size(), 1U) << Show(errors);
            EXPECT_TRUE(std::regex_search(
                errors[0], std::regex(std::string(kStamp) +
                                      "Failed to connect to database: failed to ping database: ")))
                << errors[0];
            EXPECT_NE(errors[0].find(otherClosed), std::string::npos) << errors[0];
            EXPECT_EQ(child.Stdout(), "");
            continue;
        }
        RunningService service = StartService(dir.Path(), environment);
        ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
        // Registrations at once need several connections, each opened through the list.
        std::vector<std::jthread> clients;
        std::vector<int> statuses(6, 0);
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            clients.emplace_back([&, i] {
                const std::string body = R"({"name":"Ana","email":"list)" + std::to_string(i) +
                                         R"(@example.com","password":"secret1"})";
                try {
                    statuses[i] = Call(*service.port, "POST", "/register",
                                       {"Content-Type: application/json"}, body)
                                      .status;
                } catch (const std::exception&) {
                    statuses[i] = -1;
                }
            });
        }
        clients.clear();
        for (const int status : statuses) {
            EXPECT_EQ(status, 201);
        }
        test::SideConnection side(Db().ConnInfo());
        side.Exec("DELETE FROM patient WHERE email LIKE 'list%@example.com'");
    }
}

// With the database host silent, the start-up check gives up after the client's connect
// time-out, as PGCONNECT_TIMEOUT sets it.
TEST_F(LinkFaultServiceTest, StartUpCheckAgainstASilentHostHonoursTheConnectTimeout) {
    FaultRelay relay("127.0.0.1", DatabasePort());
    relay.Set(LinkFault::Silence);
    const TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    ChildProcess child(SpawnOptions{ServiceBinary(),
                                    {},
                                    Environment({{"DB_HOST", "127.0.0.1"},
                                                 {"DB_PORT", std::to_string(relay.Port())},
                                                 {"PGCONNECT_TIMEOUT", "2"}}),
                                    dir.Path()});
    const auto status = child.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the check did not give up";
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(status->ExitedWith(1));
    EXPECT_GE(waited, 1500ms) << "it gave up before the time-out";
    const auto errors = child.StderrLines();
    ASSERT_EQ(errors.size(), 1U) << Show(errors);
    EXPECT_TRUE(std::regex_search(
        errors[0], std::regex(std::string(kStamp) +
                              "Failed to connect to database: failed to ping database: .*"
                              "timeout expired$")))
        << errors[0];
    EXPECT_GE(relay.Accepted(), 1U);
}

// While the database is silent, what needs no database answers; requests whose clients leave
// let go of their connections; once the link is back the service answers from the database.
TEST_F(LinkFaultServiceTest, ServesWhileTheDatabaseIsSilentAndResumesWithIt) {
    FaultRelay relay("127.0.0.1", DatabasePort());
    const TempDir dir;
    RunningService service = StartService(
        dir.Path(),
        Environment({{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(relay.Port())}}));
    ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
    const std::uint16_t port = *service.port;

    relay.Set(LinkFault::Silence);
    // Thirty lookups under their requests' contexts, more than the pool has connections; their
    // clients wait a moment and leave.
    std::vector<HttpConnection> leaving;
    for (int i = 0; i < 30; ++i) {
        leaving.emplace_back("127.0.0.1", port);
        leaving.back().Send(
            MakeRequest("GET", "/appointments/" + std::to_string(i + 1), {Bearer(1)}));
    }
    const auto unauthorised = Call(port, "GET", "/appointments");
    EXPECT_EQ(unauthorised.status, 401);
    const auto preflight =
        Call(port, "OPTIONS", "/appointments",
             {"Origin: http://example.com", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(preflight.status, 204);
    leaving.clear();
    std::this_thread::sleep_for(300ms);
    // Still silent: once more, what needs no database answers.
    EXPECT_EQ(Call(port, "GET", "/appointments").status, 401);

    relay.Set(LinkFault::Pass);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        HttpConnection connection("127.0.0.1", port, 5s);
        status = connection.Exchange(MakeRequest("GET", "/appointments", {Bearer(424242)})).status;
        if (status == 404) {
            break;  // the database answered: this patient has no appointments
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 404);
    EXPECT_FALSE(service.process->Wait(0ms).has_value()) << "the service ended";
}

// Texts travel whole: a NUL byte in a name is refused, never cut at. Database texts that echo
// what a client sent reach standard error with their control characters escaped.
TEST_F(LinkFaultServiceTest, DatabaseTextsAreNeitherCutNorWrittenRaw) {
    const TempDir dir;
    RunningService service = StartService(dir.Path(), Environment({}));
    ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
    const std::uint16_t port = *service.port;
    test::SideConnection side(Db().ConnInfo());

    const auto registered =
        Call(port, "POST", "/register", {"Content-Type: application/json"},
             R"({"name":"Ana\u0000Silva","email":"nul@example.com","password":"secret1"})");
    EXPECT_EQ(registered.status, 500) << registered.body;
    EXPECT_EQ(side.Int("SELECT count(*) FROM patient WHERE email = 'nul@example.com'"), 0);
    EXPECT_TRUE(service.process->WaitForStderrLine(std::regex("Erro ao criar paciente: .*NUL"), 5s)
                    .has_value())
        << service.process->Stderr();

    const auto looked = Call(port, "GET", "/appointments/%1B%5B2J%1B%5B31mFAKE", {Bearer(1)});
    EXPECT_EQ(looked.status, 500);
    const auto line =
        service.process->WaitForStderrLine(std::regex("Erro ao buscar consulta por ID: "), 5s);
    ASSERT_TRUE(line.has_value()) << service.process->Stderr();
    EXPECT_NE(line->line.find(R"(\x1b[2J\x1b[31mFAKE)"), std::string::npos) << line->line;
    EXPECT_EQ(service.process->Stderr().find('\x1b'), std::string::npos)
        << "a raw escape byte reached standard error";
}

}  // namespace
}  // namespace talvora::test
