// The real binary over loopback: cross-origin preflight, pipelining, framing faults, oversized
// fields and concurrent clients, with the request log it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

// Without a token every path but registration and sign-in is refused with this status.
constexpr int kRefused = 401;

// Each test gets a service process of its own, started on a fresh environment in SetUp and killed
// in TearDown, so the log lines a test reads come from its own requests and can be counted
// exactly. Connect and RequestLogs both rely on SetUp having got as far as a running process with
// a known port.
class HttpTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or a fatal assertion in the base SetUp only returns from that function, so its
        // outcome has to be checked here; otherwise a service would be started on a database that
        // was never made ready.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
        environment["JWT_SECRET"] = "test-secret";
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
        // port really bound is read back from service_.port.
        environment["SERVER_PORT"] = "0";
        service_ = StartService(dir_.Path(), environment);
        // Connect dereferences this optional unchecked. A fatal failure here keeps the test body
        // from running, so it never sees an empty one.
        ASSERT_TRUE(service_.port.has_value()) << "stdout:\n"
                                               << service_.process->Stdout() << "stderr:\n"
                                               << service_.process->Stderr();
    }

    // GoogleTest calls this even when SetUp failed or skipped, so there may be no process to stop.
    void TearDown() override {
        if (service_.process) {
            // The output is read through the process object, so it has to be printed before the
            // reset below.
            if (HasFailure()) {
                std::cout << "---- service stdout ----\n"
                          << service_.process->Stdout() << "---- service stderr ----\n"
                          << service_.process->Stderr() << "----\n";
            }
            service_.process.reset();  // kills it
        }
    }

    [[nodiscard]] HttpConnection Connect() const {
        return HttpConnection("127.0.0.1", *service_.port);
    }

    // Fails the test when the service has ended.
    void ExpectRunning() {
        // A zero wait only polls: an empty result means the process is still running.
        if (const auto status = service_.process->Wait(0ms)) {
            ADD_FAILURE() << Ending(status);
        }
    }

    // Takes the result of Wait as it is, with an empty one meaning that the wait ran out before
    // the process ended.
    static std::string Ending(const std::optional<ExitStatus>& status) {
        if (!status) {
            return "the service is still running";
        }
        // The code is meaningful only after a normal exit and the signal only after a kill, so
        // `exited` decides which one is reported.
        return status->exited
                   ? "the service exited with status " + std::to_string(status->code)
                   : "the service was killed by signal " + std::to_string(status->signal);
    }

    // The request log lines written so far, waiting until there are at least `count`.
    std::vector<std::string> RequestLogs(std::size_t count) {
        // Only lines that open with a time and then an id count as request logs, so other output
        // on stdout does not disturb the counts. Being static, the pattern is compiled once.
        static const std::regex kLogLine(R"re(^\{"time":"[^"]*","id":)re");
        // The wait is bounded, so fewer lines than asked for may come back; callers assert the
        // size before they index.
        return service_.process->WaitForStdoutLines(kLogLine, count, 20s);
    }

    // Members are destroyed in reverse order, so the directory outlives the service that was
    // started in it.
    TempDir dir_;
    RunningService service_;
};

TEST_F(HttpTest, PreflightIsAnsweredForAnyPath) {
    // No token is sent: a preflight has to be answered before authentication, or it would get the
    // 401 that other requests to such a path get.
    HttpConnection connection = Connect();
    const HttpResponse response = connection.Exchange(
        MakeRequest("OPTIONS", "/appointments/42",
                    {"Origin: https://clinic.example", "Access-Control-Request-Method: PATCH",
                     "Access-Control-Request-Headers: authorization,content-type"}));
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    // The allowed headers are the requested list echoed back, not a fixed one.
    EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "authorization,content-type");
    EXPECT_EQ(response.Headers("Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                        "Access-Control-Request-Headers"}));
    // HTTP forbids a Content-Length on a 204, so even a zero would be wrong.
    EXPECT_EQ(response.Header("Content-Length"), std::nullopt);

    const auto logs = RequestLogs(1);
    ASSERT_EQ(logs.size(), 1U);
    const auto log = boost::json::parse(logs[0]).as_object();
    EXPECT_EQ(log.at("method").as_string(), "OPTIONS");
    EXPECT_EQ(log.at("status").to_number<int>(), 204);
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
    HttpConnection connection = Connect();
    // All four requests leave in one send, so the later ones can already be waiting while the
    // first is being answered. Only the last asks for the connection to close.
    connection.Send(MakeRequest("OPTIONS", "/first", {"Origin: https://clinic.example"}) +
                    MakeRequest("GET", "/second") + MakeRequest("HEAD", "/third") +
                    MakeRequest("GET", "/fourth", {"Connection: close"}));
    const HttpResponse first = connection.ReadResponse();
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(first.Header("Access-Control-Allow-Origin"), "*");
    const HttpResponse second = connection.ReadResponse();
    EXPECT_EQ(second.status, kRefused);
    EXPECT_EQ(second.Header("Content-Type"), "application/json");
    EXPECT_TRUE(second.body.ends_with("}\n")) << second.body;
    // The flag says that the answer is to a HEAD: its Content-Length announces a body that does
    // not follow. Without it the reader would take the start of the fourth answer for that body.
    const HttpResponse third = connection.ReadResponse(true);
    EXPECT_EQ(third.status, kRefused);
    // The second answer, a GET refused in the same way, supplies the length that the HEAD must
    // announce.
    EXPECT_EQ(third.Header("Content-Length"), std::to_string(second.body.size()));
    const HttpResponse fourth = connection.ReadResponse();
    EXPECT_EQ(fourth.status, kRefused);
    EXPECT_EQ(fourth.body, second.body);
    EXPECT_EQ(fourth.Header("Connection"), "close");
    EXPECT_TRUE(connection.PeerClosed());

    const auto logs = RequestLogs(4);
    ASSERT_EQ(logs.size(), 4U);
    const std::vector<std::string> uris{"/first", "/second", "/third", "/fourth"};
    for (std::size_t i = 0; i < uris.size(); ++i) {
        EXPECT_EQ(boost::json::parse(logs[i]).as_object().at("uri").as_string(), uris[i]);
    }
}

// Whatever one client sends, the service goes on serving the others.
TEST_F(HttpTest, MalformedAndOversizedRequestsLeaveTheServiceServing) {
    struct Case {
        std::string_view name;
        std::string request;
        std::vector<int> statuses;  // acceptable answers
    };
    const std::string bigValue(100U << 10, 'a');
    // In the smuggling row the body "0\r\n\r\n" is 5 bytes. Read by its Content-Length of 4 it
    // would leave one byte over for the next request, while read as chunked it ends exactly, so
    // the request has two meanings and must be refused.
    const std::vector<Case> cases{
        // Sized explicitly: the bytes hold NULs.
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), {400}},
        {"smuggling framing",
         "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         {400}},
        // Within the 1 MiB header block but beyond what Beast keeps in one field: served, or
        // refused as too large; never the end of the service.
        {"one 100 KiB field value",
         MakeRequest("GET", "/big-value", {"X-Big: " + bigValue}),
         {kRefused, 431}},
        {"one 100 KiB field name",
         MakeRequest("GET", "/big-name", {"X-" + bigValue + ": 1"}),
         {kRefused, 431}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            HttpConnection connection = Connect();
            connection.Send(c.request);
            const HttpResponse response = connection.ReadResponse();
            EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), response.status),
                      c.statuses.end())
                << response.status;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer: " << e.what();
        }
        // A fresh client is still served.
        try {
            HttpConnection after = Connect();
            EXPECT_EQ(after.Exchange(MakeRequest("GET", "/after")).status, kRefused);
        } catch (const std::exception& e) {
            // The wait of up to 5 seconds gives a crashing process time to finish, so that the
            // message can tell an exit or a signal from a service that merely hangs.
            ADD_FAILURE() << "the service stopped answering: " << e.what() << "; "
                          << Ending(service_.process->Wait(5s));
            // With the service gone, the remaining cases would only repeat this failure.
            return;
        }
    }
    ExpectRunning();
}

// The refusals the service answers before routing (a malformed request, a body or a header
// block over its limit) carry the cross-origin headers of a routed answer when the request has
// an Origin, so that a page's fetch() reads their status instead of a network failure; nothing
// else of them changes. A block cut short by its limit cannot tell whether an Origin follows,
// so it carries them whether or not one was sent.
TEST_F(HttpTest, RefusalsCarryTheCrossOriginHeadersOfARoutedAnswer) {
    const std::string origin = "Origin: https://pacientes.example";
    const std::string longText(70000, 'a');
    // This is 33,554,433, one byte over 32 MiB. No body follows, so the refusal must come from the
    // declared length alone.
    const std::string overLimit = "Content-Length: " + std::to_string((32ULL << 20) + 1);
    const std::string chunked = "Transfer-Encoding: chunked";
    // The zero chunk ends an empty body, then comes a trailer line of 65,011 bytes before its line
    // end.
    const std::string longTrailer = "0\r\nX-Trailer: " + std::string(65000, 'v') + "\r\n\r\n";
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        bool crossOrigin;
    };
    // The two rows over a limit without an Origin differ on purpose: a long header field cuts the
    // block short, so the cross-origin headers are expected, while a long trailer comes after a
    // block that was read whole and known to have no Origin. A blank Origin value counts as none.
    const std::vector<Case> cases{
        {"malformed percent escape, with an Origin",
         MakeRequest("GET", "/appointments/%zz", {origin}), 400, true},
        {"malformed percent escape, without one", MakeRequest("GET", "/appointments/%zz"), 400,
         false},
        {"an Origin field of another case", MakeRequest("GET", "/%zz", {"oRIGIN: null"}), 400,
         true},
        {"an empty Origin field", MakeRequest("GET", "/%zz", {"Origin:  "}), 400, false},
        {"two lengths, the Origin first",
         MakeRequest("POST", "/login", {origin, "Content-Length: 1", "Content-Length: 2"}), 400,
         true},
        {"declared body over the limit, with an Origin",
         MakeRequest("POST", "/register", {origin, overLimit}), 413, true},
        {"declared body over the limit, without one", MakeRequest("POST", "/register", {overLimit}),
         413, false},
        {"a 70,000-byte target, the Origin after it",
         MakeRequest("GET", "/appointments?q=" + longText, {origin}), 431, true},
        {"a 70,000-byte field after the Origin",
         MakeRequest("GET", "/appointments", {origin, "X-Pad: " + longText}), 431, true},
        {"a 70,000-byte field and no Origin (the block is never read whole)",
         MakeRequest("GET", "/appointments", {"X-Pad: " + longText}), 431, true},
        {"a trailer line over the limit, with an Origin",
         MakeRequest("POST", "/login", {origin, chunked}) + longTrailer, 431, true},
        {"a trailer line over the limit, without one",
         MakeRequest("POST", "/login", {chunked}) + longTrailer, 431, false},
    };
    const HttpResponse routed = Connect().Exchange(MakeRequest("GET", "/appointments", {origin}));
    // These checks give the comparisons below their worth: if the routed answer lacked the header,
    // two missing values would compare equal.
    ASSERT_EQ(routed.status, kRefused);
    ASSERT_EQ(routed.Header("Access-Control-Allow-Origin"), "*");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            HttpConnection connection = Connect();
            connection.Send(c.request);
            const HttpResponse response = connection.ReadResponse();
            EXPECT_EQ(response.status, c.status) << response.body;
            std::vector<std::string> names;
            for (const auto& [name, value] : response.headers) {
                names.push_back(name);
            }
            const std::vector<std::string> plain{"Content-Type", "Connection"};
            const std::vector<std::string> withCors{"Content-Type", "Access-Control-Allow-Origin",
                                                    "Vary", "Connection"};
            // The whole list is compared in order, so an extra, missing or moved header fails. It
            // has no Content-Length: the body ends where the connection closes.
            EXPECT_EQ(names, c.crossOrigin ? withCors : plain);
            if (c.crossOrigin) {
                EXPECT_EQ(response.Header("Access-Control-Allow-Origin"),
                          routed.Header("Access-Control-Allow-Origin"));
                EXPECT_EQ(response.Headers("Vary"), routed.Headers("Vary"));
            }
            EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(response.Header("Connection"), "close");
            // For example, status 400 with the reason "Bad Request" must give the body "400 Bad
            // Request".
            EXPECT_EQ(response.body, std::to_string(c.status) + " " + response.reason);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer: " << e.what();
        }
    }
    ExpectRunning();
}

// Many clients at once, each with its own keep-alive connection: every request is answered on
// its connection and logged on a line of its own.
TEST_F(HttpTest, ConcurrentClientsAreEachAnsweredAndLoggedOnce) {
    constexpr int kClients = 16;
    constexpr int kRequestsEach = 25;
    std::atomic<int> answered{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    {
        // The threads join when this scope ends, so the results below are read after the last
        // client is done, without the lock.
        std::vector<std::jthread> clients;
        for (int client = 0; client < kClients; ++client) {
            // The client number is captured by value because the loop goes on changing it while
            // the threads run.
            clients.emplace_back([&, client] {
                try {
                    HttpConnection connection = Connect();
                    for (int i = 0; i < kRequestsEach; ++i) {
                        // Each target is unique, such as "/load/3/7", and is also sent as the
                        // request id, so a log line that mixes two requests shows up as an id that
                        // differs from its uri.
                        const std::string target =
                            "/load/" + std::to_string(client) + "/" + std::to_string(i);
                        const HttpResponse response = connection.Exchange(
                            MakeRequest("GET", target, {"X-Request-Id: " + target}));
                        if (response.status != kRefused || !response.body.ends_with("}\n")) {
                            // Throwing ends this client's loop, so one bad answer gives one
                            // failure message and leaves the total short.
                            throw std::runtime_error(target + " answered " +
                                                     std::to_string(response.status));
                        }
                        answered.fetch_add(1);
                    }
                } catch (const std::exception& e) {
                    const std::scoped_lock guard(failuresLock);
                    failures.emplace_back(e.what());
                }
            });
        }
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(answered.load(), kClients * kRequestsEach);

    const auto logs = RequestLogs(kClients * kRequestsEach);
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(kClients * kRequestsEach));
    std::set<std::string> uris;
    for (const std::string& line : logs) {
        // The error code form lets a torn or interleaved line fail with its text shown, where the
        // throwing form would hide it.
        boost::system::error_code ec;
        const auto value = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << line;
        const auto& log = value.as_object();
        EXPECT_EQ(log.size(), 13U) << line;
        EXPECT_EQ(log.at("id").as_string(), log.at("uri").as_string()) << line;
        EXPECT_EQ(log.at("status").to_number<int>(), kRefused) << line;
        uris.emplace(log.at("uri").as_string());
    }
    // The set drops duplicates, so 400 distinct uris in 400 lines mean that no request was logged
    // twice and none was left out.
    EXPECT_EQ(uris.size(), logs.size());
    ExpectRunning();
}

}  // namespace
}  // namespace talvora::test
