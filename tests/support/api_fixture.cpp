/*
 * Runs one real service process for a whole test suite and gives tests HTTP calls, direct SQL and
 * the process's output to judge it by. SetUpTestSuite puts the database, a temporary directory and
 * the process into shared_; SetUp then checks that the process lives, empties the tables and marks
 * where its output stands, so the log readers see only the current test's lines. Request helpers
 * end in Call, which opens a connection for each request, while SendAtOnce uses one thread per
 * request. The accessors dereference shared_ unchecked, so they are for use after SetUp has
 * passed.
 */
#include "support/api_fixture.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <latch>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "internal/platform/time/date_time.hpp"
#include "internal/utils/jwt.hpp"
#include "support/run_async.hpp"

namespace talvora::test {
namespace {

// How long a test waits for output the service writes after answering.
constexpr auto kOutputWait = 10s;

// Relies on "time" being the first key, with no space before its value. Other output lines are
// passed over and never parsed.
bool IsRequestLog(const std::string& line) {
    return line.starts_with("{\"time\":");
}

std::string Describe(const ChildProcess& child) {
    return "---- service stdout ----\n" + child.Stdout() + "---- service stderr ----\n" +
           child.Stderr() + "----\n";
}

}  // namespace

// Members are destroyed in reverse order, so service has to stay below dir: the process must be
// gone before the directory it runs in is removed.
struct ApiTest::Shared {
    std::optional<test::TestDatabase> db;
    std::unique_ptr<TempDir> dir;
    RunningService service;
    std::string startFailure;  // why the service is not there, when it is not
};

// Null outside a running suite, which is why TearDown tests it before use.
ApiTest::Shared* ApiTest::shared_ = nullptr;

void PrintTo(const LoggedRequest& logged, std::ostream* out) {
    *out << logged.method << ' ' << logged.uri << " -> " << logged.status;
}

void ApiTest::SetUpTestSuite() {
    shared_ = new Shared();
    shared_->db = test::FindTestDatabase();
    // Without a database nothing is started. SetUp sees the empty db and skips or fails each test.
    if (!shared_->db) {
        return;
    }
    shared_->dir = std::make_unique<TempDir>();
    auto environment = ServiceEnvironment(DatabaseEnvironment(*shared_->db));
    // MintToken signs with the same secret, which is what makes its tokens acceptable to this
    // process.
    environment["JWT_SECRET"] = std::string(kSecret);
    // Port 0 lets the system choose a free one, so suites running side by side do not collide. The
    // port actually taken is in service.port.
    environment["SERVER_PORT"] = "0";
    // The service's database sessions run in UTC whatever the cluster's own zone, so listed
    // instants are written with "Z".
    environment["PGTZ"] = "UTC";
    shared_->service = StartService(shared_->dir->Path(), environment);
    if (!shared_->service.port) {
        // Kept as text instead of failing here, so that SetUp can report it for each test of the
        // suite.
        shared_->startFailure = "the service did not start\n" + Describe(*shared_->service.process);
    }
}

void ApiTest::TearDownTestSuite() {
    delete shared_;  // kills the service, then removes its directory
    shared_ = nullptr;
}

void ApiTest::SetUp() {
    if (!shared_->db) {
        TALVORA_SKIP_OR_FAIL("TALVORA_TEST_DB_HOST is not set: no test database");
    }
    ASSERT_TRUE(shared_->startFailure.empty()) << shared_->startFailure;
    // A wait of 0 ms only asks whether the process has ended. A crash caused by an earlier test is
    // then named here, with its output, rather than showing up as refused connections.
    if (const auto ended = Service().Wait(0ms)) {
        FAIL() << "the service ended (exit " << ended->code << ", signal " << ended->signal << ")\n"
               << Describe(Service());
    }
    side_.emplace(Db().ConnInfo());
    // Ids start from 1 again in each test, and CASCADE also empties the tables whose foreign keys
    // point to these two.
    side_->Exec("TRUNCATE patient, appointment RESTART IDENTITY CASCADE");
    // Numbers of lines written so far; anything after them counts as this test's output.
    outputMark_ = Service().StdoutLines().size();
    errorMark_ = Service().StderrLines().size();
}

void ApiTest::TearDown() {
    // The process is tested too, because a test can also fail when no service was started.
    if (HasFailure() && shared_ != nullptr && shared_->service.process) {
        const auto out = Service().StdoutLines();
        const auto errors = Service().StderrLines();
        std::cout << "---- service stdout during the test ----\n";
        // min keeps the start within the list even if it is shorter than the mark.
        for (std::size_t i = std::min(outputMark_, out.size()); i < out.size(); ++i) {
            std::cout << out[i] << '\n';
        }
        std::cout << "---- service stderr during the test ----\n";
        for (std::size_t i = std::min(errorMark_, errors.size()); i < errors.size(); ++i) {
            std::cout << errors[i] << '\n';
        }
        std::cout << "----\n";
    }
    side_.reset();
}

std::uint16_t ApiTest::Port() {
    return *shared_->service.port;
}

ChildProcess& ApiTest::Service() {
    return *shared_->service.process;
}

const test::TestDatabase& ApiTest::Db() {
    return *shared_->db;
}

HttpConnection ApiTest::Connect() {
    return HttpConnection("127.0.0.1", Port());
}

HttpResponse ApiTest::Call(std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers, std::string_view body) {
    HttpConnection connection = Connect();
    // An answer to HEAD may announce a length but carries no body, so the reader has to be told
    // not to wait for one.
    return connection.Exchange(MakeRequest(method, target, headers, body), method == "HEAD");
}

HttpResponse ApiTest::CallJson(std::string_view method, std::string_view target,
                               std::string_view token, std::string_view body) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    // An empty token leaves the header out altogether, which is a different request from one with
    // an empty bearer value.
    if (!token.empty()) {
        headers.push_back(Bearer(token));
    }
    return Call(method, target, headers, body);
}

HttpResponse ApiTest::CallWithToken(std::string_view method, std::string_view target,
                                    std::string_view token) {
    std::vector<std::string> headers;
    if (!token.empty()) {
        headers.push_back(Bearer(token));
    }
    return Call(method, target, headers);
}

// Pairs each request with this service's port and leaves the work to the overload below.
std::vector<HttpResponse> ApiTest::SendAtOnce(const std::vector<std::string>& requests) {
    std::vector<std::pair<std::uint16_t, std::string>> toThisService;
    toThisService.reserve(requests.size());
    for (const std::string& request : requests) {
        toThisService.emplace_back(Port(), request);
    }
    return SendAtOnce(toThisService);
}

std::vector<HttpResponse> ApiTest::SendAtOnce(
    const std::vector<std::pair<std::uint16_t, std::string>>& requests) {
    // One slot per request, sized before the threads start. Each thread writes only its own slot,
    // so no lock is needed and answers keep the order of the requests.
    std::vector<HttpResponse> answers(requests.size());
    std::vector<std::string> failures(requests.size());
    std::latch ready(static_cast<std::ptrdiff_t>(requests.size()));
    {
        // The threads join when this block ends, so the slots are complete when they are read
        // below.
        std::vector<std::jthread> clients;
        clients.reserve(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // The index is copied because the loop goes on changing it. The rest may be captured
            // by reference, since it outlives the joined threads.
            clients.emplace_back([&, i] {
                bool arrived = false;
                try {
                    // A burst queues by design (sign-ins for the hashing pool, one patient's
                    // writes for its connection): under a sanitizer build twenty cost-10 sign-ins
                    // at once take longer than a lone request's usual 10 s bound.
                    HttpConnection connection("127.0.0.1", requests[i].first,
                                              std::chrono::seconds(60));
                    // Each client connects first and then waits here for the others, so the
                    // requests leave together and connecting does not spread them out.
                    ready.arrive_and_wait();
                    arrived = true;
                    answers[i] = connection.Exchange(requests[i].second);
                } catch (const std::exception& e) {
                    // A client that could not connect still has to be counted, or the others would
                    // wait at the latch forever. One that already arrived must not be counted
                    // twice.
                    if (!arrived) {
                        ready.count_down();
                    }
                    failures[i] = e.what();
                }
            });
        }
    }
    // Failures are reported from the calling thread, and the request concerned keeps a default
    // answer at its index.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (!failures[i].empty()) {
            ADD_FAILURE() << "request " << i << " failed: " << failures[i];
        }
    }
    return answers;
}

HttpResponse ApiTest::Register(std::string_view name, std::string_view email,
                               std::string_view password) {
    // The values are pasted in unescaped, so they must already be valid inside a JSON string; a
    // bare quote would end the string early. The same holds for Login, Book and Reschedule.
    const std::string body = R"({"name":")" + std::string(name) + R"(","email":")" +
                             std::string(email) + R"(","password":")" + std::string(password) +
                             R"("})";
    return CallJson("POST", "/register", {}, body);
}

HttpResponse ApiTest::Login(std::string_view email, std::string_view password) {
    const std::string body = R"({"email":")" + std::string(email) + R"(","password":")" +
                             std::string(password) + R"("})";
    return CallJson("POST", "/login", {}, body);
}

// Goes through the real registration and sign-in, bcrypt included. On failure it records a
// non-fatal failure and gives an empty token, so the test carries on without authorization.
std::string ApiTest::NewPatient(std::string_view name, std::string_view email) {
    constexpr std::string_view kPassword = "s3cret!";
    const HttpResponse registered = Register(name, email, kPassword);
    if (registered.status != 201) {
        ADD_FAILURE() << "registering " << email << " answered " << registered.status << " "
                      << registered.body;
        return {};
    }
    const HttpResponse signedIn = Login(email, kPassword);
    const auto token = TokenOf(signedIn);
    if (signedIn.status != 200 || !token) {
        ADD_FAILURE() << "signing in " << email << " answered " << signedIn.status << " "
                      << signedIn.body;
        return {};
    }
    return *token;
}

// Writes the row directly, which spares the bcrypt work of NewPatient. The stored password is a
// placeholder, so this patient is to be used with the minted token, not with Login.
std::string ApiTest::SeedPatient(std::string_view email) {
    const std::int64_t id = std::stoll(Side().Value(
        "INSERT INTO patient (name, email, password, created_at, updated_at) "
        "VALUES ('Seeded', $1, '$2a$10$notarealhashnotarealhashnotarealhashnotarealhashnot', "
        "now(), now()) RETURNING id",
        {std::string(email)}));
    return MintToken(id);
}

HttpResponse ApiTest::Book(std::string_view token, std::string_view dateTime) {
    return CallJson("POST", "/appointments", token,
                    R"({"date_time":")" + std::string(dateTime) + R"("})");
}

HttpResponse ApiTest::Reschedule(std::string_view method, std::string_view token, std::int64_t id,
                                 std::string_view dateTime) {
    return CallJson(method, "/appointments/" + std::to_string(id), token,
                    R"({"date_time":")" + std::string(dateTime) + R"("})");
}

std::string ApiTest::Bearer(std::string_view token) {
    return "Authorization: Bearer " + std::string(token);
}

// issuedAt is in Unix seconds and lets a test sign a token as of another moment; without it the
// current time is used. The service takes no part in this.
std::string ApiTest::MintToken(std::int64_t patientID, std::optional<std::int64_t> issuedAt) {
    const auto issued = issuedAt ? datetime::DateTime::FromUnix(*issuedAt, 0, 0) : datetime::Now();
    auto token = utils::GenerateJWT(patientID, kSecret, issued);
    if (!token) {
        throw std::runtime_error("cannot sign a token: " + token.error().message());
    }
    return *token;
}

std::string ApiTest::FromNow(std::chrono::seconds offset) {
    // Cut to whole seconds before the offset is added: at 10:00:00.9 an offset of 60 s gives
    // 10:01:00. A negative offset gives a time in the past.
    const auto now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto text = datetime::FormatRFC3339(
        datetime::DateTime::FromUnix((now + offset).time_since_epoch().count(), 0, 0));
    if (!text) {
        throw std::runtime_error("cannot write a date-time: " + text.error().message());
    }
    return *text;
}

std::vector<std::string> ApiTest::OutputSinceStart() const {
    auto lines = Service().StdoutLines();
    // Works on a copy of the lines, so it can be called repeatedly.
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(outputMark_, lines.size())));
    return lines;
}

// Waits until at least count request lines are there, since they may be written after the answer
// has been received. When the time runs out it returns what it has without failing, so the caller
// has to check the number.
std::vector<LoggedRequest> ApiTest::RequestLogs(std::size_t count) const {
    std::vector<std::string> logs;
    test::PollUntil(
        [&] {
            // Each poll reads the output again from the mark, so lines kept from the previous poll
            // would appear twice.
            logs.clear();
            for (std::string& line : OutputSinceStart()) {
                if (IsRequestLog(line)) {
                    logs.push_back(std::move(line));
                }
            }
            return logs.size() >= count;
        },
        kOutputWait);
    std::vector<LoggedRequest> requests;
    for (const std::string& line : logs) {
        boost::system::error_code ec;
        // With an error code given, malformed text is reported through ec instead of an exception,
        // and the remaining lines are still read.
        const auto value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) {
            ADD_FAILURE() << "a request log line that is not a JSON object: " << line;
            continue;
        }
        const auto& log = value.as_object();
        const auto* method = log.if_contains("method");
        const auto* uri = log.if_contains("uri");
        const auto* status = log.if_contains("status");
        if (method == nullptr || !method->is_string() || uri == nullptr || !uri->is_string() ||
            status == nullptr || !status->is_int64()) {
            ADD_FAILURE() << "a request log line without method, uri or status: " << line;
            continue;
        }
        requests.push_back(LoggedRequest{std::string(method->as_string()),
                                         std::string(uri->as_string()),
                                         static_cast<int>(status->as_int64())});
    }
    return requests;
}

// The table name becomes part of the statement, as a parameter cannot stand for it, so pass a
// plain table name.
std::int64_t ApiTest::Rows(std::string_view table) {
    return Side().Int("SELECT count(*) FROM " + std::string(table));
}

std::optional<std::string> TokenOf(const HttpResponse& response) {
    // Matches the whole body: one token field with three dot-separated base64url parts, then a
    // newline. An extra field or a missing newline gives nullopt.
    static const std::regex kTokenAnswer(
        R"re(^\{"token":"([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"\}\n$)re");
    std::smatch match;
    if (!std::regex_match(response.body, match, kTokenAnswer)) {
        return std::nullopt;
    }
    // The match points into the response body, so the token is copied out.
    return match[1].str();
}

}  // namespace talvora::test
