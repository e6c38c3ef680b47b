// The limit on failed sign-ins per account, over the real binary: the 429 answer and its
// Retry-After, the hour passing, accounts kept apart, the count shared by two running services,
// a database without the count table, and settings that stop the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/api_fixture.hpp"
#include "support/scratch_database.hpp"

namespace talvora::test {
namespace {

constexpr std::string_view kTooManyAttempts =
    "{\"message\":\"Muitas tentativas de login. Tente novamente mais tarde.\",\"code\":429}\n";

// The standard logger's time stamp, "YYYY/MM/DD HH:MM:SS ", then `message` to the end.
std::regex StampedLine(std::string_view message) {
    return std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::string(message) + "$");
}

// The Retry-After value as a number of seconds, when it is one written in digits only.
std::optional<std::int64_t> RetryAfter(const HttpResponse& response) {
    const auto value = response.Header("Retry-After");
    if (!value || !std::regex_match(*value, std::regex("[0-9]{1,10}"))) {
        return std::nullopt;
    }
    return std::stoll(*value);
}

// The answer's headers, without the one that changes with the clock.
std::vector<std::pair<std::string, std::string>> HeadersButDate(const HttpResponse& response) {
    auto headers = response.headers;
    std::erase_if(headers, [](const auto& header) { return header.first == "Date"; });
    return headers;
}

std::string LoginBody(std::string_view email, std::string_view password) {
    return R"({"email":")" + std::string(email) + R"(","password":")" + std::string(password) +
           R"("})";
}

std::string LoginRequest(std::string_view email, std::string_view password) {
    return MakeRequest("POST", "/login", {"Content-Type: application/json"},
                       LoginBody(email, password));
}

class LoginLimitTest : public ApiTest {
  protected:
    std::int64_t PatientID(std::string_view email) {
        return Side().Int("SELECT id FROM patient WHERE email = $1", {std::string(email)});
    }

    // The stored count of attempts for the address; 0 when no row is kept.
    std::int64_t Counted(std::string_view email) {
        return Side().Int(
            "SELECT coalesce(sum(f.failures), 0) FROM login_failure f "
            "JOIN patient p ON p.id = f.patient_id WHERE p.email = $1",
            {std::string(email)});
    }

    // Places the address's latest counted attempt `ago` (an interval) before now.
    void PlaceLatestAttempt(std::string_view email, std::string_view ago) {
        for (const char* table : {"login_failure", "login_failure_by_address"}) {
            Side().Exec(std::string("UPDATE ") + table +
                            " SET last_failure_at = now() - $2::interval "
                            "WHERE patient_id = (SELECT id FROM patient WHERE email = $1)",
                        {std::string(email), std::string(ago)});
        }
    }

    // Counts `failures` attempts for the account behind the service's back, from `address`.
    void CountBehindTheService(std::string_view email, std::string_view address, int failures) {
        const std::string id = std::to_string(PatientID(email));
        Side().Exec(
            "INSERT INTO login_failure (patient_id, failures, last_failure_at) "
            "VALUES ($1, $2, now()) ON CONFLICT (patient_id) DO UPDATE "
            "SET failures = login_failure.failures + $2, last_failure_at = now()",
            {id, std::to_string(failures)});
        Side().Exec(
            "INSERT INTO login_failure_by_address "
            "(patient_id, client_address, failures, last_failure_at) VALUES ($1, $3, $2, now())",
            {id, std::to_string(failures), std::string(address)});
    }

    // Another instance of the service on the same database, allowing `limit` failures.
    static RunningService StartAnother(const TempDir& dir, std::string_view limit) {
        auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
        environment["JWT_SECRET"] = std::string(kSecret);
        environment["SERVER_PORT"] = "0";
        environment["PGTZ"] = "UTC";
        environment["LOGIN_MAX_FAILURES"] = std::string(limit);
        return StartService(dir.Path(), environment);
    }
};

// At the default limit of 100 (the first 99 counted behind the service's back, sparing 99
// bcrypt rounds): the 100th failure is answered as every failure before it, then the account
// is refused, right password included, until an hour after that failure.
TEST_F(LoginLimitTest, AccountPastItsLimitIsAnswered429UntilTheHourHasPassed) {
    ASSERT_EQ(Register("Ana", "ana@example.com", "s3cret!").status, 201);
    ASSERT_EQ(Register("Bia", "bia@example.com", "s3cret!").status, 201);
    const HttpResponse uncounted = Login("bia@example.com", "wrong");
    ASSERT_EQ(uncounted.status, 401);
    CountBehindTheService("ana@example.com", "127.0.0.1", 99);

    // Under the limit nothing differs from a sign-in with nothing counted.
    const HttpResponse hundredth = Login("ana@example.com", "wrong");
    EXPECT_EQ(hundredth.status, 401);
    EXPECT_EQ(hundredth.body, answer::kInvalidCredentials);
    EXPECT_EQ(HeadersButDate(hundredth), HeadersButDate(uncounted));
    EXPECT_EQ(Counted("ana@example.com"), 100);

    struct Case {
        std::string_view name;
        std::string target;
        std::string_view password;
        std::string body;
    };
    const std::vector<Case> cases{
        {"a wrong password", "/login", "wrong", std::string(kTooManyAttempts)},
        {"the right password", "/login", "s3cret!", std::string(kTooManyAttempts)},
        {"indented", "/login?pretty", "s3cret!",
         "{\n  \"message\": \"Muitas tentativas de login. Tente novamente mais tarde.\",\n"
         "  \"code\": 429\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse refused =
            CallJson("POST", c.target, {}, LoginBody("ana@example.com", c.password));
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.reason, "Too Many Requests");
        EXPECT_EQ(refused.body, c.body);
        EXPECT_EQ(refused.Header("Content-Type"), "application/json");
        EXPECT_EQ(refused.Header("Access-Control-Expose-Headers"), "Retry-After");
        const auto wait = RetryAfter(refused);
        ASSERT_TRUE(wait.has_value()) << refused.Header("Retry-After").value_or("<none>");
        EXPECT_GE(*wait, 3599);
        EXPECT_LE(*wait, 3600);
    }
    EXPECT_EQ(Counted("ana@example.com"), 100);

    // Another account is untouched.
    EXPECT_TRUE(TokenOf(Login("bia@example.com", "s3cret!")).has_value());

    // Under a second to go is still a whole second to wait.
    PlaceLatestAttempt("ana@example.com", "59 minutes 59 seconds");
    const HttpResponse almost = Login("ana@example.com", "s3cret!");
    EXPECT_EQ(almost.status, 429);
    EXPECT_EQ(RetryAfter(almost), 1);

    PlaceLatestAttempt("ana@example.com", "1 hour");
    const HttpResponse signedIn = Login("ana@example.com", "s3cret!");
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_TRUE(TokenOf(signedIn).has_value()) << signedIn.body;
    EXPECT_FALSE(signedIn.Has("Retry-After"));
    EXPECT_EQ(Rows("login_failure"), 0);

    // Each request came on a connection of its own, and lines of different connections may be
    // written in either order.
    std::vector<int> statuses{201, 201, 401, 401, 429, 429, 429, 200, 429, 200};
    std::vector<int> loggedStatuses;
    for (const LoggedRequest& line : RequestLogs(statuses.size())) {
        loggedStatuses.push_back(line.status);
    }
    std::ranges::sort(statuses);
    std::ranges::sort(loggedStatuses);
    EXPECT_EQ(loggedStatuses, statuses);
    // Nothing went wrong with the count, so no diagnostic line was written.
    EXPECT_EQ(Service().Stderr().find("tentativa"), std::string::npos) << Service().Stderr();
}

// A success forgets the failures before it.
TEST_F(LoginLimitTest, SuccessfulSignInClearsTheCount) {
    ASSERT_EQ(Register("Ana", "ana@example.com", "s3cret!").status, 201);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Login("ana@example.com", "wrong").status, 401);
    }
    EXPECT_EQ(Counted("ana@example.com"), 3);
    EXPECT_EQ(Login("ana@example.com", "s3cret!").status, 200);
    EXPECT_EQ(Rows("login_failure"), 0);
    EXPECT_EQ(Login("ana@example.com", "wrong").status, 401);
    EXPECT_EQ(Counted("ana@example.com"), 1);
}

// Two running services share the count: wrong sign-ins sent at once, split between them, are
// each counted, and no more get past the limit than it allows.
TEST_F(LoginLimitTest, FailuresThroughTwoServicesAreCountedExactly) {
    const TempDir firstDir;
    const TempDir secondDir;
    const RunningService first = StartAnother(firstDir, "30");
    const RunningService second = StartAnother(secondDir, "30");
    ASSERT_TRUE(first.port && second.port) << first.process->Stderr() << second.process->Stderr();
    ASSERT_EQ(Register("Ana", "ana@example.com", "s3cret!").status, 201);

    struct Round {
        int requests;
        int refused;  // answered 429; the rest 401
        std::int64_t countedAfter;
    };
    for (const Round& round : {Round{20, 0, 20}, Round{20, 10, 30}}) {
        SCOPED_TRACE(std::to_string(round.requests) + " more at once");
        std::vector<std::pair<std::uint16_t, std::string>> requests;
        for (int i = 0; i < round.requests; ++i) {
            requests.emplace_back(i % 2 == 0 ? *first.port : *second.port,
                                  LoginRequest("ana@example.com", "guess " + std::to_string(i)));
        }
        int failed = 0;
        int refused = 0;
        for (const HttpResponse& response : SendAtOnce(requests)) {
            if (response.status == 401 && response.body == answer::kInvalidCredentials) {
                ++failed;
            } else if (response.status == 429 && response.body == kTooManyAttempts &&
                       RetryAfter(response).has_value()) {
                ++refused;
            } else {
                ADD_FAILURE() << "unexpected answer " << response.status << " " << response.body;
            }
        }
        EXPECT_EQ(refused, round.refused);
        EXPECT_EQ(failed, round.requests - round.refused);
        EXPECT_EQ(Counted("ana@example.com"), round.countedAfter);
    }
    for (const std::uint16_t port : {*first.port, *second.port}) {
        HttpConnection connection("127.0.0.1", port);
        EXPECT_EQ(connection.Exchange(LoginRequest("ana@example.com", "s3cret!")).status, 429);
    }
}

// Failures from one address cannot lock the patient out elsewhere: an address at the limit is
// refused, the patient's own address is not, until the account's failures over every address
// reach ten times the limit.
TEST_F(LoginLimitTest, AnAddressAtItsLimitLeavesOtherAddressesIn) {
    ASSERT_EQ(Register("Ana", "ana@example.com", "s3cret!").status, 201);
    CountBehindTheService("ana@example.com", "203.0.113.5", 100);
    const HttpResponse own = Login("ana@example.com", "s3cret!");
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(Side().Int("SELECT failures FROM login_failure_by_address "
                         "WHERE client_address = '203.0.113.5'"),
              100)
        << "a success elsewhere leaves that address's count";

    CountBehindTheService("ana@example.com", "203.0.113.6", 999);
    EXPECT_EQ(Login("ana@example.com", "wrong").status, 401) << "the thousandth";
    EXPECT_EQ(Login("ana@example.com", "s3cret!").status, 429) << "the account's ceiling";
}

// The address counted is the connection's peer, whatever X-Forwarded-For says, unless the peer
// is a proxy named in TRUSTED_PROXIES: then it is the address that proxy forwards.
TEST_F(LoginLimitTest, ForwardedAddressesCountOnlyFromTrustedProxies) {
    ASSERT_EQ(Register("Ana", "ana@example.com", "s3cret!").status, 201);
    struct Case {
        const char* trusted;  // TRUSTED_PROXIES, or nullptr for none
        const char* forwarded;
        const char* counted;
    };
    const Case cases[] = {
        {nullptr, "203.0.113.9", "127.0.0.1"},
        {"192.0.2.1", "203.0.113.9", "127.0.0.1"},
        {"192.0.2.1, 127.0.0.1", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
        {"127.0.0.1", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trusted == nullptr ? "no proxy trusted" : c.trusted);
        auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
        environment["JWT_SECRET"] = std::string(kSecret);
        environment["SERVER_PORT"] = "0";
        if (c.trusted != nullptr) {
            environment["TRUSTED_PROXIES"] = c.trusted;
        }
        const TempDir dir;
        const RunningService service = StartService(dir.Path(), environment);
        ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
        HttpConnection connection("127.0.0.1", *service.port);
        const HttpResponse wrong = connection.Exchange(MakeRequest(
            "POST", "/login",
            {"Content-Type: application/json", std::string("X-Forwarded-For: ") + c.forwarded},
            LoginBody("ana@example.com", "wrong")));
        EXPECT_EQ(wrong.status, 401);
        EXPECT_EQ(Side().Value("SELECT string_agg(client_address, ' ') FROM "
                               "login_failure_by_address"),
                  c.counted);
        Side().Exec("DELETE FROM login_failure_by_address");
    }
}

// A database that lacks the count table: sign-in answers exactly as it would with no limit at
// all, and every count that could not be kept leaves a diagnostic line.
class LoginLimitFailOpenTest : public test::DatabaseTest {};

TEST_F(LoginLimitFailOpenTest, SignInGoesOnWithoutTheCountTable) {
    test::ScratchDatabase old(Db(), {test::kPatientTableOnly});
    const TempDir dir;
    auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
    environment["DB_NAME"] = old.Name();
    environment["JWT_SECRET"] = "fail-open-secret";
    environment["SERVER_PORT"] = "0";
    environment["LOGIN_MAX_FAILURES"] = "1";
    const RunningService service = StartService(dir.Path(), environment);
    ASSERT_TRUE(service.port.has_value()) << service.process->Stderr();
    const auto call = [&](const std::string& request) {
        HttpConnection connection("127.0.0.1", *service.port);
        return connection.Exchange(request);
    };

    ASSERT_EQ(call(MakeRequest("POST", "/register", {"Content-Type: application/json"},
                               R"({"name":"Ana","email":"ana@example.com","password":"s3cret!"})"))
                  .status,
              201);
    for (int i = 0; i < 3; ++i) {
        const HttpResponse wrong = call(LoginRequest("ana@example.com", "wrong"));
        EXPECT_EQ(wrong.status, 401);
        EXPECT_EQ(wrong.body, answer::kInvalidCredentials);
        EXPECT_FALSE(wrong.Has("Retry-After"));
    }
    const HttpResponse right = call(LoginRequest("ana@example.com", "s3cret!"));
    EXPECT_EQ(right.status, 200);
    EXPECT_TRUE(TokenOf(right).has_value()) << right.body;

    const std::string missing = R"(ERROR: relation "login_failure" does not exist.*)";
    std::vector<std::string> counting;
    std::vector<std::string> clearing;
    for (const std::string& line : service.process->StderrLines()) {
        if (std::regex_match(line, StampedLine("Erro ao contar tentativa de login: " + missing))) {
            counting.push_back(line);
        } else if (std::regex_match(
                       line, StampedLine("Erro ao limpar tentativas de login: " + missing))) {
            clearing.push_back(line);
        }
    }
    EXPECT_EQ(counting.size(), 4U) << service.process->Stderr();
    EXPECT_EQ(clearing.size(), 1U) << service.process->Stderr();
}

// A limit that is not a whole number from 1 to 100 stops the start, as a missing secret does.
TEST(LoginLimitSettingTest, AnUnusableLimitStopsTheStart) {
    for (const std::string value : {"0", "101", "ten", " 5", "+5"}) {
        SCOPED_TRACE(value);
        const TempDir dir;
        ChildProcess child(SpawnOptions{
            ServiceBinary(),
            {},
            ServiceEnvironment(
                {{"JWT_SECRET", "s"}, {"SERVER_PORT", "0"}, {"LOGIN_MAX_FAILURES", value}}),
            dir.Path()});
        const auto status = child.Wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(status->ExitedWith(1));
        const auto errors = child.StderrLines();
        ASSERT_EQ(errors.size(), 1U) << child.Stderr();
        EXPECT_TRUE(std::regex_match(
            errors[0],
            StampedLine(std::regex_replace(
                "Failed to load configuration: LOGIN_MAX_FAILURES must be a whole number from 1 "
                "to 100, not \"" +
                    value + "\"",
                std::regex(R"([+])"), R"(\+)"))))
            << errors[0];
    }
}

}  // namespace
}  // namespace talvora::test
