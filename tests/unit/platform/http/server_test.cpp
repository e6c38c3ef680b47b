// The HTTP server in-process: routing, the service-wide layers, framing and the request log,
// spoken to over loopback with raw bytes.

#include "internal/platform/http/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/log/request_logger.hpp"
#include "internal/platform/http/routing/cors.hpp"
#include "internal/platform/http/routing/recover.hpp"
#include "internal/platform/http/routing/status_error.hpp"
#include "internal/platform/log/output.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace talvora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpResponse;
using test::MakeRequest;

// 1,048,576 bytes. The tests build a header block one byte over this and expect 431, and blocks
// 1,024 bytes under it and expect 200, so the value has to equal the limit the server enforces.
constexpr std::size_t kHeaderLimit = 1U << 20;
// 33,554,432 bytes, which is 2000000 in the hexadecimal of a chunk-size line. A body of exactly
// this size is still accepted; one byte more has to be answered with 413.
constexpr std::uint64_t kBodyLimit = 32ULL << 20;
// The newline at the end belongs to the body. The tests compare bytes_out with the size of these
// constants, so leaving it out would break the byte counts as well as the body comparison.
constexpr std::string_view kInternalErrorBody =
    "{\"code\":500,\"message\":\"Internal server error\"}\n";
// 35 bytes with the newline. The same size is expected as the Content-Length of the HEAD answer
// for an unknown path, where the body itself is not sent.
constexpr std::string_view kNotFoundBody = "{\"code\":404,\"message\":\"Not Found\"}\n";

// The members of a request log line, in their order.
const std::vector<std::string> kLogMembers{
    "time",   "id",    "remote_ip", "host",          "method",   "uri",       "user_agent",
    "status", "error", "latency",   "latency_human", "bytes_in", "bytes_out",
};

// The fraction may be absent or have one to nine digits, but the zone is required:
// 2024-01-02T03:04:05.678+02:00 matches, and the same text without +02:00 does not.
const std::regex kLocalTime(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");

// Standard output (descriptor 1, where the request log and the server logger write) redirected
// to a temporary file while the object lives. The log's queue is flushed at each end, so lines of
// other tests land where they belong, and before each read.
class StdoutCapture {
  public:
    StdoutCapture() {
        logging::FlushStdout();
        // The C library's buffer is separate from the log's queue. Bytes still in it when
        // descriptor 1 is switched would be written later, into the temporary file, and show up as
        // output of this test.
        std::fflush(stdout);
        file_ = std::tmpfile();
        // Thrown before descriptor 1 is touched. The destructor does not run for an object whose
        // constructor threw, so nothing may need restoring at this point.
        if (file_ == nullptr) {
            throw std::runtime_error("tmpfile failed");
        }
        // Keeps the original output open under a second number. The dup2 after it closes what
        // descriptor 1 referred to, and without this copy there would be nothing to switch back
        // to.
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    // The object owns a descriptor and a file. A copy would restore the output, close the saved
    // descriptor and close the file a second time, so copying and moving are both ruled out.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    StdoutCapture(StdoutCapture&&) = delete;
    StdoutCapture& operator=(StdoutCapture&&) = delete;
    ~StdoutCapture() {
        // The order matters here: both flushes run while descriptor 1 still refers to the
        // temporary file, then the original output is put back, and the file is closed last, once
        // descriptor 1 no longer refers to it.
        logging::FlushStdout();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }

    [[nodiscard]] std::string Text() const {
        logging::FlushStdout();
        std::string text;
        char chunk[65536];
        off_t offset = 0;
        for (;;) {
            // Reads at an explicit offset because descriptor 1 shares its file position with this
            // file after dup2. An ordinary read would move that position and the next log line
            // would be written in the wrong place.
            const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, offset);
            // End of file and a read error end the loop alike, with the text gathered so far. A
            // file of 70,000 bytes is typically read as 65,536, then 4,464, then 0.
            if (n <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(n));
            offset += n;
        }
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Tells the lines apart by their first two members: a request line has "id" right after "time",
// while a panic line has "level" there. The expression is static, so it is compiled once and not
// for each line polled.
bool IsRequestLogLine(std::string_view line) {
    static const std::regex kStart(R"re(^\{"time":"[^"]*","id":)re");
    return std::regex_search(line.begin(), line.end(), kStart);
}

bool IsPanicLine(std::string_view line) {
    return line.find("[PANIC RECOVER]") != std::string_view::npos;
}

// Parses a request log line, checking that it is one JSON object with exactly the members of
// the request log in their order and of their types.
boost::json::object ParseLogLine(const std::string& line) {
    // With an error code the parser reports bad input without throwing. The caller then gets an
    // empty object and goes on, and its lookups give "<missing>" and -1, so one broken line shows
    // as failures and does not end the test.
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << line;
        return {};
    }
    const boost::json::object& object = value.as_object();
    std::vector<std::string> names;
    // Boost.JSON iterates an object in the order its members were inserted, which for parsed text
    // is the order in the line. That is what lets one vector comparison check names, count and
    // order together.
    for (const auto& member : object) {
        names.emplace_back(member.key());
    }
    EXPECT_EQ(names, kLogMembers) << line;
    for (const char* number : {"status", "latency", "bytes_in", "bytes_out"}) {
        const auto* member = object.if_contains(number);
        // The parser stores whole numbers as int64, or uint64 when they are too large for that,
        // and numbers with a fraction as double. A latency written as 1.5 would therefore fail
        // here.
        EXPECT_TRUE(member != nullptr && (member->is_int64() || member->is_uint64()))
            << number << " in " << line;
    }
    for (const char* text : {"time", "id", "remote_ip", "host", "method", "uri", "user_agent",
                             "error", "latency_human"}) {
        const auto* member = object.if_contains(text);
        EXPECT_TRUE(member != nullptr && member->is_string()) << text << " in " << line;
    }
    // The type is tested again because the checks above report a failure without stopping, and
    // as_string on a member of another type would throw.
    if (const auto* time = object.if_contains("time"); time != nullptr && time->is_string()) {
        const std::string text(time->as_string());
        EXPECT_TRUE(std::regex_match(text, kLocalTime)) << text;
    }
    return object;
}

std::string Text(const boost::json::object& log, std::string_view member) {
    // An absent or non-text member gives "<missing>" and not an empty string. Otherwise a line
    // without "error" would pass the tests that expect "error" to be present and empty.
    const auto* value = log.if_contains(member);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<missing>";
}

std::int64_t Number(const boost::json::object& log, std::string_view member) {
    const auto* value = log.if_contains(member);
    // -1 stands for absent or not a whole number. The values expected by the tests are zero or
    // more, so it cannot match one by accident, and the check that latency is at least 0 fails on
    // it too.
    if (value == nullptr) {
        return -1;
    }
    if (value->is_int64()) {
        return value->as_int64();
    }
    return value->is_uint64() ? static_cast<std::int64_t>(value->as_uint64()) : -1;
}

// Runs one table case, turning an exception (a time-out, a closed connection) into a failure of
// that case, so the cases after it still run and the trace names the case.
template <typename Body>
void ReportingExceptions(Body&& body) {
    // An ASSERT inside the body returns from the body alone, so the loop that called this still
    // moves on to its next case. Exceptions not derived from std::exception pass through.
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

std::string LargeBody(std::size_t size) {
    std::string body(size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // LargeBody(12) is "012345678901". Because the digit depends on the offset, a lost or
        // repeated piece shifts what follows unless its length is a multiple of ten, and the
        // handler and the test can build the same text independently.
        body[i] = static_cast<char>('0' + i % 10);
    }
    return body;
}

// Each test runs against a server with one I/O thread, where a connection that holds its thread
// would stall every other, and with several, as in production, where answers, log lines and
// connection state are touched from different threads.
class ServerTest : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
        // The capture starts before the server exists, so that what the server writes from its
        // first moment lands in the file. TearDown undoes the two in the opposite order.
        capture_ = std::make_unique<StdoutCapture>();
        server_ = std::make_unique<Server>(GetParam());
        // The tests rely on these three layers together: a fault thrown by /panic has to come out
        // as a 500 that carries Access-Control-Allow-Origin and is logged with status 500 and an
        // empty error.
        server_->Routing().Use(RequestLogger());
        server_->Routing().Use(Recover());
        server_->Routing().Use(Cors());
        // One handler serves both GET and HEAD and writes "hello" for either. The HEAD test
        // expects Content-Length 5 with no body, so leaving the body out is the server's task and
        // not the handler's.
        const Handler hello = [](Context& c) -> asio::awaitable<Error> {
            c.SetHeader("Content-Type", "text/plain; charset=utf-8");
            co_return co_await c.Write(200, "hello");
        };
        server_->Routing().Add("GET", "/hello", hello);
        server_->Routing().Add("HEAD", "/hello", hello);
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call that creates the awaitable, and not the
        // point where the awaitable is run.
        server_->Routing().Add("GET", "/panic", [](Context&) -> asio::awaitable<Error> {
            throw std::runtime_error("boom");
            co_return Error{};
        });
        // Unlike the plain exception of /panic, this one carries a StatusError, and the tests
        // expect its own code and message in the answer: 418 and "short and stout", not the
        // general 500.
        server_->Routing().Add("GET", "/teapot", [](Context&) -> asio::awaitable<Error> {
            throw ErrorFault(StatusError{418, "short and stout", {}});
            co_return Error{};
        });
        server_->Routing().Add("GET", "/echo/:id", [](Context& c) -> asio::awaitable<Error> {
            co_return co_await c.Write(200, c.Param("id"));
        });
        // Answers a body of the given number of bytes, each the low digit of its offset.
        server_->Routing().Add("GET", "/large/:bytes", [](Context& c) -> asio::awaitable<Error> {
            co_return co_await c.WriteOwned(200,
                                            LargeBody(std::stoul(std::string(c.Param("bytes")))));
        });
        // Answers the number of body bytes received.
        server_->Routing().Add("POST", "/upload", [](Context& c) -> asio::awaitable<Error> {
            // Counts the body after the transfer coding is undone: the chunks "abc" and "de" give
            // "5", though more bytes than that crossed the connection.
            co_return co_await c.Write(200, std::to_string(c.Body().size()));
        });
        // Answers the body with the Content-Type and X-Late headers the handler sees.
        server_->Routing().Add("POST", "/headers", [](Context& c) -> asio::awaitable<Error> {
            // The brackets make an absent header visible. The body "abc" without either header
            // gives "[][]abc", and the body "q" with Content-Type x/y gives "[x/y][]q".
            std::string seen = "[";
            seen.append(c.Header("Content-Type")).append("][");
            seen.append(c.Header("X-Late")).append("]").append(c.Body());
            co_return co_await c.Write(200, seen);
        });
        // Waits up to the given milliseconds for its client to go away, then answers whether it
        // saw the request's cancellation end (and records it, as a departed client reads nothing).
        server_->Routing().Add("GET", "/watch/:ms", [this](Context& c) -> asio::awaitable<Error> {
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(std::stoi(std::string(c.Param("ms"))));
            asio::steady_timer pause(co_await asio::this_coro::executor);
            watchOutcome_ = WatchOutcome::Waiting;
            // The cancellation is looked at before the time, so even /watch/0 asks for it once
            // before it finds its time up and answers "stayed".
            while (!c.Cancellation().Cancelled() && std::chrono::steady_clock::now() < until) {
                // Waiting on a timer gives the thread back between looks. A sleep would hold the
                // I/O thread, and with a single one nothing could notice the client leaving or
                // serve anyone else.
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            // Read once, so that the recorded outcome and the answer agree even if the client
            // leaves between the two lines below.
            const bool departed = c.Cancellation().Cancelled();
            // Recorded before the answer is written, because the write goes to a client that may
            // be gone and the test must learn the outcome however that write ends.
            watchOutcome_ = departed ? WatchOutcome::Departed : WatchOutcome::Stayed;
            co_return co_await c.Write(200, departed ? "departed" : "stayed");
        });
        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // port actually bound is taken from the result and kept for Connect.
        auto bound = server_->Listening().Listen("127.0.0.1:0");
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown,
        // which puts standard output back.
        ASSERT_TRUE(bound.ok()) << bound.error().message();
        port_ = bound->port();
        server_->Listening().ServeInBackground();
    }

    void TearDown() override {
        // The server is stopped and destroyed before the capture is read, so lines written after
        // the last answer are included and the server is gone when descriptor 1 is switched back.
        if (server_) {
            server_->Listening().Stop();
            server_.reset();
        }
        // The text has to be copied out first, as the temporary file goes away with the capture.
        // The capture in turn has to end before the text is printed below, or the report would be
        // written into that file.
        const std::string captured = capture_->Text();
        capture_.reset();
        if (HasFailure()) {
            std::cout << "---- standard output during the test ----\n" << captured << "----\n";
        }
    }

    [[nodiscard]] HttpConnection Connect() const { return HttpConnection("127.0.0.1", port_, 10s); }

    [[nodiscard]] std::vector<std::string> Lines() const {
        return test::CompleteLines(capture_->Text());
    }

    [[nodiscard]] std::vector<std::string> RequestLogLines() const {
        std::vector<std::string> lines;
        // Lines() returns a new vector that lives until the loop ends, so its strings can be moved
        // out and not copied. Dropping the other lines is what makes position n in the result the
        // nth logged request.
        for (std::string& line : Lines()) {
            if (IsRequestLogLine(line)) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    [[nodiscard]] std::vector<std::string> PanicLines() const {
        std::vector<std::string> lines;
        for (std::string& line : Lines()) {
            if (IsPanicLine(line)) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    // The request log lines once there are at least `count` (the line is written just after
    // the answer, so a client may see the answer first).
    std::vector<std::string> WaitForRequestLogs(std::size_t count) const {
        // Reaching the deadline ends the wait with a recorded failure and whatever lines there
        // are, so a caller has to check the size before it indexes. More lines than asked for are
        // returned as well, which lets callers detect extra ones.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto lines = RequestLogLines();
            if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_GE(lines.size(), count) << "request log lines missing";
                return lines;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // The parsed log line of the `index`th request of the test, waiting for it.
    boost::json::object LogOf(std::size_t index) const {
        const auto lines = WaitForRequestLogs(index + 1);
        return lines.size() > index ? ParseLogLine(lines[index]) : boost::json::object{};
    }

    // None holds before a handler has started and again after AwaitWatchOutcome. The handler moves
    // it to Waiting and then to Departed or Stayed, which are the two finished states.
    enum class WatchOutcome { None, Waiting, Departed, Stayed };

    // Whether a /watch handler is waiting (ten seconds at most).
    bool AwaitWatching() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (watchOutcome_ == WatchOutcome::None && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // The loop ends on any change from None, so the state is compared again: a time-out and a
        // handler that has already finished both give false.
        return watchOutcome_ == WatchOutcome::Waiting;
    }

    // What the /watch handler saw once it has finished (ten seconds at most), resetting it.
    WatchOutcome AwaitWatchOutcome() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto finished = [this] {
            // One read serves both comparisons; two reads of the atomic could see different
            // states.
            const WatchOutcome now = watchOutcome_;
            return now == WatchOutcome::Departed || now == WatchOutcome::Stayed;
        };
        while (!finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // Going back to None keeps the next case's AwaitWatching from taking this outcome for its
        // own. After a time-out the result is None or Waiting, which matches neither outcome a
        // test expects.
        return watchOutcome_.exchange(WatchOutcome::None);
    }

    // Declared before the server, so if both are left to the fixture's destructor the server is
    // destroyed first and its last output still has a file to go to.
    std::unique_ptr<StdoutCapture> capture_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    // Atomic because the handler writes it on an I/O thread while the test polls it from its own
    // thread.
    std::atomic<WatchOutcome> watchOutcome_{WatchOutcome::None};
};

TEST_P(ServerTest, FaultsAreAnsweredLoggedAndTheConnectionLivesOn) {
    struct Case {
        std::string_view target;
        int status;
        std::string_view body;
        // The expected text ends in a space because more follows the message in the line, and that
        // rest is not compared.
        std::string_view panicMessage;  // how the panic line's message starts
    };
    const std::vector<Case> cases{
        {"/panic", 500, kInternalErrorBody, "[PANIC RECOVER] boom "},
        {"/teapot", 418, "{\"code\":418,\"message\":\"short and stout\"}\n",
         "[PANIC RECOVER] code=418, message=short and stout "},
    };
    // Both faults and a plain request after them, on one keep-alive connection.
    HttpConnection connection = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = connection.Exchange(MakeRequest("GET", c.target));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.Header("Content-Type"), "application/json");
        // HTTP/1.1 connections persist unless told otherwise, so an absent Connection header means
        // that the server does not announce a close. The exchange with /hello below then proves
        // the connection usable.
        EXPECT_EQ(response.Header("Connection"), std::nullopt);
    }
    const HttpResponse after = connection.Exchange(MakeRequest("GET", "/hello"));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "hello");

    // Each request's log line is written before the next request on the connection is read, so
    // once the last line is there every earlier line is too.
    const auto logs = WaitForRequestLogs(cases.size() + 1);
    ASSERT_EQ(logs.size(), cases.size() + 1);
    const auto panics = PanicLines();
    ASSERT_EQ(panics.size(), cases.size());
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one. The level is a literal "-", and the line number may
    // not be 0 or start with 0.
    static const std::regex kPanicLine(
        R"re(^\{"time":"([^"]+)","level":"-","prefix":"http","file":"recover\.cpp","line":"[1-9]\d*","message":"(.*)"\}$)re");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].target);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(panics[i], match, kPanicLine)) << panics[i];
        EXPECT_TRUE(std::regex_match(match[1].str(), kLocalTime)) << match[1].str();
        EXPECT_TRUE(match[2].str().starts_with(cases[i].panicMessage)) << panics[i];

        const auto log = ParseLogLine(logs[i]);
        EXPECT_EQ(Text(log, "uri"), cases[i].target);
        EXPECT_EQ(Number(log, "status"), cases[i].status);
        EXPECT_EQ(Text(log, "error"), "");  // recovered faults are answered, not returned
        EXPECT_EQ(Number(log, "bytes_out"), static_cast<std::int64_t>(cases[i].body.size()));
    }
    // The requests shared one connection, so the log follows their order and the last line belongs
    // to /hello.
    EXPECT_EQ(Number(ParseLogLine(logs.back()), "status"), 200);
}

TEST_P(ServerTest, RequestLogLines) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        std::string_view body;
        // Expected log members; a member not listed here is checked by ParseLogLine only.
        std::vector<std::pair<std::string, std::string>> texts;
        // Kept apart from the texts because the two are read by different helpers, each with its
        // own mark for a missing member: "<missing>" for texts and -1 for numbers.
        std::vector<std::pair<std::string, std::int64_t>> numbers;
    };
    const std::vector<Case> cases{
        {"plain request",
         MakeRequest("GET", "/hello", {"User-Agent: probe/1.0"}),
         200,
         "hello",
         {{"id", ""},
          {"remote_ip", "127.0.0.1"},
          {"host", "test.local"},
          {"method", "GET"},
          {"uri", "/hello"},
          {"user_agent", "probe/1.0"},
          {"error", ""}},
         {{"status", 200}, {"bytes_in", 0}, {"bytes_out", 5}}},
        {"request id, query kept in the uri",
         MakeRequest("GET", "/echo/x?q=%zz&r=1", {"X-Request-Id: req-42"}),
         200,
         "x",
         {{"id", "req-42"}, {"uri", "/echo/x?q=%zz&r=1"}, {"user_agent", ""}},
         {{"bytes_out", 1}}},
        {"not found",
         MakeRequest("GET", "/nope"),
         404,
         kNotFoundBody,
         {{"error", "code=404, message=Not Found"}},
         {{"status", 404}, {"bytes_out", static_cast<std::int64_t>(kNotFoundBody.size())}}},
        {"method without a route",
         MakeRequest("DELETE", "/hello"),
         404,
         kNotFoundBody,
         {{"method", "DELETE"}, {"error", "code=404, message=Not Found"}},
         {{"status", 404}}},
        {"declared body",
         MakeRequest("POST", "/upload", {}, "12345"),
         200,
         "5",
         {{"method", "POST"}},
         {{"bytes_in", 5}, {"bytes_out", 1}}},
        {"chunked body counts as no declared length",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         200,
         "5",
         {},
         {{"bytes_in", 0}}},
        {"forwarded address",
         MakeRequest("GET", "/hello", {"X-Forwarded-For: 203.0.113.7, 10.0.0.1"}),
         200,
         "hello",
         {{"remote_ip", "203.0.113.7"}},
         {}},
        {"real IP",
         MakeRequest("GET", "/hello", {"X-Real-Ip: [2001:db8::2]"}),
         200,
         "hello",
         {{"remote_ip", "2001:db8::2"}},
         {}},
        {"absolute target names the host",
         "GET http://other.example:81/hello HTTP/1.1\r\nHost: test.local\r\n\r\n",
         200,
         "hello",
         {{"host", "other.example:81"}, {"uri", "http://other.example:81/hello"}},
         {}},
        {"quotes in a header stay inside their member",
         MakeRequest("GET", "/hello", {R"(User-Agent: x","status":999,"a":")"}),
         200,
         "hello",
         {{"user_agent", R"(x","status":999,"a":")"}},
         {{"status", 200}}},
        {"markup in the request id",
         MakeRequest("GET", "/hello", {"X-Request-Id: <script>alert(1)</script>&"}),
         200,
         "hello",
         {{"id", "<script>alert(1)</script>&"}},
         {}},
        {"backslash, tab and bytes that are not UTF-8",
         MakeRequest("GET", "/hello", {"User-Agent: a\\b\tc \xff\xfe"}),
         200,
         "hello",
         {{"user_agent", "a\\b\tc \uFFFD\uFFFD"}},
         {}},
        {"preflight",
         MakeRequest("OPTIONS", "/anything", {"Origin: https://app.example"}),
         204,
         "",
         {{"method", "OPTIONS"}, {"error", ""}},
         {{"status", 204}, {"bytes_out", 0}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Every case has its own connection but they share one capture, so case i must add exactly
        // one request line for the line at index i to be its own.
        HttpConnection connection = Connect();
        const HttpResponse response = connection.Exchange(c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);

        // Waiting for this case's line before the next request is sent keeps the lines in case
        // order even with several I/O threads.
        const auto lines = WaitForRequestLogs(i + 1);
        ASSERT_GT(lines.size(), i);
        const std::string& line = lines[i];
        // Markup never appears raw in the log, whatever the request carried.
        EXPECT_EQ(line.find_first_of("<>"), std::string::npos) << line;
        // Parsing undoes the JSON escapes, so the id with the script tag is compared in the form
        // the client sent, while the check above looked at the raw line.
        const auto log = ParseLogLine(line);
        for (const auto& [member, value] : c.texts) {
            EXPECT_EQ(Text(log, member), value) << member;
        }
        for (const auto& [member, value] : c.numbers) {
            EXPECT_EQ(Number(log, member), value) << member;
        }
        EXPECT_EQ(Number(log, "status"), c.status);
        // Also fails when the member is missing or not a whole number, since Number then gives -1.
        EXPECT_GE(Number(log, "latency"), 0);
        EXPECT_FALSE(Text(log, "latency_human").empty());
    }
}

TEST_P(ServerTest, CrossOriginHeaders) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        // An empty optional means that the header must be absent; a header present with an empty
        // value would not match.
        std::optional<std::string> allowOrigin;
        std::vector<std::string> vary;
        std::optional<std::string> allowMethods;
        std::optional<std::string> allowHeaders;
    };
    // Compared as an ordered list, so both the names and their sequence matter. Answers to
    // requests that are not a preflight are expected to have "Origin" alone.
    const std::vector<std::string> kPreflightVary{"Origin", "Access-Control-Request-Method",
                                                  "Access-Control-Request-Headers"};
    const std::string kMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";
    // "/appointments/7" has no route here and still gets 204, so a preflight must be answered
    // whether or not its path is known. Any origin, even "null", is answered with "*", and without
    // an Origin header no allow header is sent at all. Vary names Origin in that case too, so a
    // cache can keep the two kinds of answer apart.
    const std::vector<Case> cases{
        {"no origin",
         MakeRequest("GET", "/hello"),
         200,
         std::nullopt,
         {"Origin"},
         std::nullopt,
         std::nullopt},
        {"opaque origin",
         MakeRequest("GET", "/hello", {"Origin: null"}),
         200,
         "*",
         {"Origin"},
         std::nullopt,
         std::nullopt},
        {"error answers carry the origin header",
         MakeRequest("GET", "/nope", {"Origin: https://app.example"}),
         404,
         "*",
         {"Origin"},
         std::nullopt,
         std::nullopt},
        {"fault answers carry the origin header",
         MakeRequest("GET", "/panic", {"Origin: https://app.example"}),
         500,
         "*",
         {"Origin"},
         std::nullopt,
         std::nullopt},
        {"OPTIONS without origin",
         MakeRequest("OPTIONS", "/hello"),
         204,
         std::nullopt,
         {"Origin"},
         std::nullopt,
         std::nullopt},
        {"preflight with requested headers",
         MakeRequest("OPTIONS", "/appointments/7",
                     {"Origin: https://app.example", "Access-Control-Request-Method: PATCH",
                      "Access-Control-Request-Headers: authorization,content-type"}),
         204, "*", kPreflightVary, kMethods, "authorization,content-type"},
        {"preflight without requested headers",
         MakeRequest("OPTIONS", "/hello",
                     {"Origin: https://app.example", "Access-Control-Request-Method: GET"}),
         204, "*", kPreflightVary, kMethods, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection = Connect();
        const HttpResponse response = connection.Exchange(c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), c.allowOrigin);
        EXPECT_EQ(response.Headers("Vary"), c.vary);
        EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), c.allowMethods);
        EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), c.allowHeaders);
        // Counts the fields, as a single lookup would not reveal a second one. An error or fault
        // answer must not gain the header twice.
        EXPECT_EQ(response.Headers("Access-Control-Allow-Origin").size(), c.allowOrigin ? 1U : 0U);
        // A 204 has no body, so it must not announce a length or type either.
        if (c.status == 204) {
            EXPECT_EQ(response.Header("Content-Length"), std::nullopt);
            EXPECT_EQ(response.Header("Content-Type"), std::nullopt);
            // Nothing follows the head: the next answer on the connection parses cleanly.
            const HttpResponse next = connection.Exchange(MakeRequest("GET", "/hello"));
            EXPECT_EQ(next.status, 200);
            EXPECT_EQ(next.body, "hello");
        }
    }
}

TEST_P(ServerTest, HeadAnswersCarryTheLengthButNoBody) {
    HttpConnection connection = Connect();
    // Pipelined so that a stray body byte would corrupt the answers after it.
    connection.Send(MakeRequest("HEAD", "/hello") + MakeRequest("HEAD", "/nope") +
                    MakeRequest("GET", "/hello"));
    // The argument says the answer belongs to a HEAD request. Its Content-Length is 5 but no body
    // follows, and reading five bytes anyway would eat the start of the next answer.
    const HttpResponse head = connection.ReadResponse(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "5");
    EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
    const HttpResponse missing = connection.ReadResponse(true);
    EXPECT_EQ(missing.status, 404);
    // The length a GET would have, 35, including the newline at the end of the error body.
    EXPECT_EQ(missing.Header("Content-Length"), std::to_string(kNotFoundBody.size()));
    EXPECT_EQ(missing.Header("Content-Type"), "application/json");
    const HttpResponse get = connection.ReadResponse();
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "hello");
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    HttpConnection connection = Connect();
    // The fault in second place must not stop the three requests behind it. The four body bytes of
    // the upload have to be consumed exactly, or the request for /echo/5 would be read from the
    // wrong position.
    connection.Send(MakeRequest("GET", "/echo/1") + MakeRequest("GET", "/panic") +
                    MakeRequest("GET", "/echo/3") + MakeRequest("POST", "/upload", {}, "abcd") +
                    MakeRequest("GET", "/echo/5"));
    const auto responses = connection.ReadResponses(5);
    const std::vector<std::pair<int, std::string>> expected{
        {200, "1"}, {500, std::string(kInternalErrorBody)}, {200, "3"}, {200, "4"}, {200, "5"}};
    ASSERT_EQ(responses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(responses[i].status, expected[i].first);
        EXPECT_EQ(responses[i].body, expected[i].second);
    }
    // The log is expected in the order of the requests, the same as the answers.
    const auto logs = WaitForRequestLogs(expected.size());
    ASSERT_EQ(logs.size(), expected.size());
    const std::vector<std::string> uris{"/echo/1", "/panic", "/echo/3", "/upload", "/echo/5"};
    for (std::size_t i = 0; i < uris.size(); ++i) {
        EXPECT_EQ(Text(ParseLogLine(logs[i]), "uri"), uris[i]);
    }
}

// An answer larger than the socket takes at once is written as the client reads it: whole, with
// the thread serving other clients meanwhile, and the connection goes on afterwards.
TEST_P(ServerTest, AnAnswerTheSocketCannotTakeAtOnceArrivesWhole) {
    // 16,777,216 bytes, chosen by size alone: it has to exceed what the socket buffers on both
    // sides take, or the write would finish at once and nothing would be tested.
    constexpr std::size_t kSize = 16U << 20;
    HttpConnection slow = Connect();
    slow.Send(MakeRequest("GET", "/large/" + std::to_string(kSize)));
    std::this_thread::sleep_for(100ms);  // the send buffer fills while nobody reads
    // This exchange happens while the large answer is still unread. With one I/O thread it can
    // succeed only if the pending write does not hold that thread.
    HttpConnection other = Connect();
    EXPECT_EQ(other.Exchange(MakeRequest("GET", "/hello")).body, "hello");

    const HttpResponse large = slow.ReadResponse();
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), kSize);
    // Compares with == inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a
    // failure.
    EXPECT_TRUE(large.body == LargeBody(kSize)) << "the body arrived changed";
    EXPECT_EQ(slow.Exchange(MakeRequest("GET", "/echo/after")).body, "after");

    const auto logs = WaitForRequestLogs(3);
    ASSERT_EQ(logs.size(), 3U);
    const std::string uri = "/large/" + std::to_string(kSize);
    // Looked up by uri and not by position, since two connections were active and the line of the
    // large answer may come after that of /hello.
    const auto largeLog = std::find_if(logs.begin(), logs.end(), [&](const std::string& line) {
        return Text(ParseLogLine(line), "uri") == uri;
    });
    ASSERT_NE(largeLog, logs.end());
    EXPECT_EQ(Number(ParseLogLine(*largeLog), "bytes_out"), static_cast<std::int64_t>(kSize));
}

TEST_P(ServerTest, ConnectionPersistence) {
    struct Case {
        std::string_view name;
        std::string request;
        // The answer is expected to carry the version of the request, so an HTTP/1.0 client is
        // answered as HTTP/1.0.
        std::string_view version;
        std::optional<std::string> connectionHeader;
        bool staysOpen;
    };
    // The header is expected only where the answer departs from its version's default: "close" on
    // HTTP/1.1 and "keep-alive" on HTTP/1.0. The HTTP/1.0 requests have no Host header and are
    // served, as that field is required from HTTP/1.1 on.
    const std::vector<Case> cases{
        {"HTTP/1.1 persists by default", MakeRequest("GET", "/hello"), "HTTP/1.1", std::nullopt,
         true},
        {"HTTP/1.1 asking to close", MakeRequest("GET", "/hello", {"Connection: close"}),
         "HTTP/1.1", "close", false},
        {"HTTP/1.0 closes by default", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0", std::nullopt,
         false},
        {"HTTP/1.0 asking to persist", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0", "keep-alive", true},
        {"an error answer keeps the connection", MakeRequest("GET", "/nope"), "HTTP/1.1",
         std::nullopt, true},
        {"a fault keeps the connection", MakeRequest("GET", "/panic"), "HTTP/1.1", std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection = Connect();
        const HttpResponse response = connection.Exchange(c.request);
        EXPECT_EQ(response.version, c.version);
        EXPECT_EQ(response.Header("Connection"), c.connectionHeader);
        // A missing "close" would not prove that the connection is open, so a second request is
        // sent over it. Otherwise the test checks that the server really closes its end.
        if (c.staysOpen) {
            const HttpResponse next = connection.Exchange(MakeRequest("GET", "/echo/again"));
            EXPECT_EQ(next.status, 200);
            EXPECT_EQ(next.body, "again");
        } else {
            EXPECT_TRUE(connection.PeerClosed());
        }
    }
}

TEST_P(ServerTest, ExpectContinue) {
    HttpConnection connection = Connect();
    connection.Send(
        "POST /upload HTTP/1.1\r\nHost: test.local\r\nExpect: 100-continue\r\nContent-Length: "
        "3\r\n\r\n");
    // The body has not been sent yet. A server that waited for it before sending the interim
    // answer would leave both sides waiting until the client's time-out.
    const HttpResponse interim = connection.ReadResponse();
    EXPECT_EQ(interim.status, 100);
    connection.Send("xyz");
    const HttpResponse answer = connection.ReadResponse();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "3");
}

// "GET /hello" whose header block, request line to the blank line ending it, is exactly `total`
// bytes: filler fields with values of `fieldSize` bytes (the last a little longer). Without
// `terminated` the blank line is left out and `total` counts the bytes sent.
std::string HeaderBlock(std::size_t total, std::size_t fieldSize, bool terminated) {
    std::string request = "GET /hello HTTP/1.1\r\nHost: test.local\r\n";
    // The two bytes of the blank line are set aside first, so the filler below can use up exactly
    // what is left of the total.
    const std::size_t ending = terminated ? 2 : 0;
    // An upper bound for the name with its colon and space: "X-Filler-" and ": " take 11
    // characters and an int at most 10 digits, 21 in all.
    constexpr std::size_t kLongestName = 24;
    for (int i = 0;; ++i) {
        const std::string name = "X-Filler-" + std::to_string(i) + ": ";
        // These are unsigned sizes, so the total must leave room for the start and one last field.
        // The start is 39 bytes and the shortest last field 14, which with the blank line makes 55
        // the least total for a terminated block.
        const std::size_t room = total - ending - request.size();
        // A full field is added only if a last one still fits after it. For a field size of 8,192
        // the bound is 8,245: even a name of 24 characters would leave 8,245 - 24 - 8,192 - 2 = 27
        // bytes, enough for another such name, a line end and one byte of value.
        if (room >= fieldSize + 2 * (kLongestName + 2) + 1) {
            request.append(name).append(fieldSize, 'a').append("\r\n");
            continue;
        }
        // Fills the remaining room to the byte, the 2 being this field's line end. The value can
        // exceed the field size by a few dozen bytes at most, so fields asked for at 60 KiB stay
        // below 64 KiB.
        request.append(name).append(room - name.size() - 2, 'b').append("\r\n");
        break;
    }
    if (terminated) {
        request.append("\r\n");
    }
    return request;
}

// Requests the server refuses itself: answered, then the connection closes, and no handler or
// layer runs, so nothing is logged.
TEST_P(ServerTest, RefusedRequestsAreAnsweredAndNotLogged) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
    };
    // The over-limit blocks end exactly one byte past the limit, so nothing is left unread when
    // the server gives up and its answer is not lost to a reset.
    std::string longLine = "GET /hello HTTP/1.1\r\nX-Filler: ";
    // The field has no line end, so the server must refuse it by its length and cannot wait for
    // the line to be complete.
    longLine.append(kHeaderLimit, 'a');
    // Ends with the blank line, so what a case appends is read as the chunked body.
    const std::string chunked =
        "POST /upload HTTP/1.1\r\nHost: test.local\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string fields = "GET /hello HTTP/1.1\r\nHost: test.local\r\n";
    // With Host this makes 1,001 fields in only 4,039 bytes, far below the size limit, so the
    // number of fields alone must cause the refusal. The closing blank line is left out, as the
    // server is expected to answer without it.
    for (int i = 0; i < 1000; ++i) {
        fields += "a:\r\n";
    }
    std::string trailers = chunked + "0\r\n";
    // 262,144 fields of 4 bytes fill exactly 1 MiB, and the single "a" after the loop is the one
    // byte over.
    for (std::size_t i = 0; i < kHeaderLimit / 4; ++i) {
        trailers += "a:\r\n";
    }
    trailers += "a";
    // The sizes sit just past their limits: "1;" with 8,191 more bytes is a line of 8,193, and "A:
    // " with 64,998 is one of 65,001. Neither has a line end, so the server cannot wait for one.
    const std::vector<Case> cases{
        {"1,001 header fields", fields, 431},
        {"chunk-size line over 8 KiB", chunked + "1;" + std::string((8U << 10) - 1, 'e'), 400},
        {"trailer section one byte over 1 MiB", trailers, 431},
        {"trailer line over 65,000 bytes", chunked + "0\r\nA: " + std::string(64998, 'v'), 431},
        {"malformed trailer", chunked + "0\r\nno colon\r\n\r\n", 400},
        {"chunk declared past the body limit",
         chunked +
             [] {
                 // Gives 2000001 and a line end. No chunk data follows, so the refusal has to come
                 // from the declared size alone.
                 char size[32];
                 std::snprintf(size, sizeof size, "%llx\r\n",
                               static_cast<unsigned long long>(kBodyLimit + 1));
                 return std::string(size);
             }(),
         413},
        {"chunks adding up past the body limit",
         chunked +
             [] {
                 // The first chunk fills the limit exactly and is sent whole. The second announces
                 // one byte, so this is refused only if the sizes are added up across chunks.
                 char size[32];
                 std::snprintf(size, sizeof size, "%llx\r\n",
                               static_cast<unsigned long long>(kBodyLimit));
                 return std::string(size) + std::string(kBodyLimit, 'z') + "\r\n1\r\n";
             }(),
         413},
        {"header block one byte over 1 MiB", HeaderBlock(kHeaderLimit + 1, 8U << 10, true), 431},
        {"unterminated field line of 1 MiB", longLine, 431},
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"no version", "GET /hello\r\n\r\n", 400},
        {"target in no accepted form", "GET hello HTTP/1.1\r\nHost: test.local\r\n\r\n", 400},
        {"malformed percent escape", "GET /echo/%zz HTTP/1.1\r\nHost: test.local\r\n\r\n", 400},
        {"Transfer-Encoding with Content-Length",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nTransfer-Encoding: "
         "chunked\r\nContent-Length: 5\r\n\r\n",
         400},
        {"Content-Length with Transfer-Encoding",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nContent-Length: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400},
        {"coding list not ending in chunked",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked over HTTP/1.0", "POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"two different lengths",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nContent-Length: 1\r\nContent-Length: "
         "2\r\n\r\n",
         400},
        {"length not a number",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nContent-Length: 5x\r\n\r\n", 400},
        {"bad chunk size",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400},
        {"declared body over the limit",
         "POST /upload HTTP/1.1\r\nHost: test.local\r\nContent-Length: " +
             std::to_string(kBodyLimit + 1) + "\r\n\r\n",
         413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportingExceptions([&] {
            // Counted anew for each case, so a line wrongly logged by one case fails that case and
            // not those after it.
            const std::size_t loggedBefore = RequestLogLines().size();
            HttpConnection connection = Connect();
            connection.Send(c.request);
            const HttpResponse response = connection.ReadResponse();
            EXPECT_EQ(response.status, c.status) << response.body;
            // Once the server has given up on a request it cannot tell where the next one would
            // start, so the connection must not be reused.
            EXPECT_EQ(response.Header("Connection"), "close");
            // The body runs to the close of the connection, after which a line logged for the
            // request would be in the file already.
            EXPECT_TRUE(response.body.starts_with(std::to_string(c.status))) << response.body;
            EXPECT_EQ(RequestLogLines().size(), loggedBefore);
        });
    }
}

TEST_P(ServerTest, HeaderBlocksUnderTheLimitAreServed) {
    struct Case {
        std::string_view name;
        std::string request;
    };
    // Beast keeps one field's value in less than 64 KiB; the block as a whole may be larger.
    const std::vector<Case> cases{
        {"many small fields", HeaderBlock(kHeaderLimit - 1024, 8U << 10, true)},
        {"large fields", HeaderBlock(kHeaderLimit - 1024, 60U << 10, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportingExceptions([&] {
            // Guards the helper: a block of another length would no longer test a size 1,024 bytes
            // under the limit.
            ASSERT_EQ(c.request.size(), kHeaderLimit - 1024);
            HttpConnection connection = Connect();
            const HttpResponse response = connection.Exchange(c.request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "hello");
        });
    }
    // The most fields a request may have: Host and 999 empty ones.
    std::string fields = "GET /hello HTTP/1.1\r\nHost: test.local\r\n";
    // 999 and Host make 1,000 fields, which are accepted; the table of refused requests has one
    // field more and expects 431.
    for (int i = 0; i < 999; ++i) {
        fields += "a:\r\n";
    }
    HttpConnection connection = Connect();
    EXPECT_EQ(connection.Exchange(fields + "\r\n").status, 200);
}

// Trailer fields come after the body they would describe: they are dropped, never merged into
// the request's headers, and the request after them on the connection is read as usual.
TEST_P(ServerTest, ChunkedBodiesKeepTrailersOut) {
    struct Case {
        std::string_view name;
        std::string request;
        std::string_view body;
    };
    // Stops before the blank line, so a case can add header fields of its own before it closes the
    // header.
    const std::string head =
        "POST /headers HTTP/1.1\r\nHost: test.local\r\nTransfer-Encoding: chunked\r\n";
    // In the second row the header's Content-Type x/y must survive while a/b from the trailer
    // disappears. The text after a semicolon in a chunk-size line is an extension: "1;ext=..." is
    // still a chunk of one byte.
    const std::vector<Case> cases{
        {"trailers only", head + "\r\n3\r\nabc\r\n0\r\nContent-Type: a/b\r\nX-Late: 1\r\n\r\n",
         "[][]abc"},
        {"header kept, trailer of the same name dropped",
         head + "Content-Type: x/y\r\n\r\n1;ext=\"v\"\r\nq\r\n0\r\nContent-Type: a/b\r\n\r\n",
         "[x/y][]q"},
        {"no trailers, extensions on every chunk", head + "\r\n2 ; a = b\r\nhi\r\n0;last\r\n\r\n",
         "[][]hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportingExceptions([&] {
            HttpConnection connection = Connect();
            // The second request travels right behind the trailers. It is read correctly only if
            // the server consumes the trailer section up to its blank line and not a byte further.
            connection.Send(c.request + MakeRequest("GET", "/echo/next"));
            const HttpResponse response = connection.ReadResponse();
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(connection.ReadResponse().body, "next");
        });
    }
}

// An HTTP/1.1 request must name its host exactly once.
TEST_P(ServerTest, HostHeaderIsRequiredOnceInHttp11) {
    const std::vector<std::pair<std::string_view, std::string>> cases{
        {"missing", "GET /hello HTTP/1.1\r\n\r\n"},
        {"twice", "GET /hello HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        HttpConnection connection = Connect();
        // Refused and not guessed at: with two different hosts the server has no ground for
        // picking one.
        EXPECT_EQ(connection.Exchange(request).status, 400);
    }
}

TEST_P(ServerTest, ClientLeavingMidRequestDoesNotDisturbOthers) {
    struct Case {
        std::string_view name;
        std::string partial;
        bool reset;
    };
    // Breaks off inside the Host value; the other partial request declares 100 body bytes and
    // sends 10. The server is left waiting for more in both.
    const std::string partialHeader = "GET /hello HTTP/1.1\r\nHost: test.lo";
    const std::string partialBody =
        "POST /upload HTTP/1.1\r\nHost: test.local\r\nContent-Length: 100\r\n\r\n0123456789";
    const std::vector<Case> cases{
        {"inside the header, closing", partialHeader, false},
        {"inside the header, resetting", partialHeader, true},
        {"inside the body, closing", partialBody, false},
        {"inside the body, resetting", partialBody, true},
    };
    std::size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection leaving = Connect();
        leaving.Send(c.partial);
        // With one I/O thread that thread serves both: the half-read request must not hold the
        // other up.
        HttpConnection staying = Connect();
        EXPECT_EQ(staying.Exchange(MakeRequest("GET", "/echo/before")).body, "before");
        // Ending the connection in order and resetting it reach the server as different events,
        // end of stream and an error, and neither may affect the other connections.
        if (c.reset) {
            leaving.Reset();
        } else {
            leaving.Close();
        }
        EXPECT_EQ(staying.Exchange(MakeRequest("GET", "/echo/after")).body, "after");
        HttpConnection fresh = Connect();
        EXPECT_EQ(fresh.Exchange(MakeRequest("GET", "/echo/fresh")).body, "fresh");
        // Three completed requests per case: before, after and fresh. The abandoned one must not
        // be logged, and since the capture keeps growing the total runs across the cases.
        logged += 3;
        const auto logs = WaitForRequestLogs(logged);
        for (const std::string& line : logs) {
            // Checks the lines of earlier cases again, so a late line for an abandoned request
            // would still be noticed in a following case.
            EXPECT_TRUE(Text(ParseLogLine(line), "uri").starts_with("/echo/")) << line;
        }
    }
}

// A handler that asks for its request's cancellation sees it end when the client goes away,
// however it goes, but not when the client only sends its next request early: that request's
// bytes stay unread for it, and it is answered after the first.
TEST_P(ServerTest, DepartureEndsTheCancellationOfAHandlerThatAsks) {
    enum class Leaving { Close, Reset, Pipeline };
    struct Case {
        std::string_view name;
        Leaving leaving;
        WatchOutcome outcome;
    };
    const std::vector<Case> cases{
        {"closing", Leaving::Close, WatchOutcome::Departed},
        {"resetting", Leaving::Reset, WatchOutcome::Departed},
        {"sending the next request", Leaving::Pipeline, WatchOutcome::Stayed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportingExceptions([&] {
            HttpConnection connection = Connect();
            if (c.leaving == Leaving::Pipeline) {
                // Both requests go out together, so the bytes of the second are already there
                // while the first handler waits its 300 ms. Input of this kind must not be taken
                // for a departure.
                connection.Send(MakeRequest("GET", "/watch/300") +
                                MakeRequest("GET", "/echo/next"));
                const auto responses = connection.ReadResponses(2);
                ASSERT_EQ(responses.size(), 2U);
                EXPECT_EQ(responses[0].body, "stayed");
                EXPECT_EQ(responses[1].body, "next");
            } else {
                // Ten seconds is far longer than the client stays, so the handler should still be
                // waiting when the connection ends.
                connection.Send(MakeRequest("GET", "/watch/10000"));
                // Leaving before the handler has started would test a request dropped early, not
                // one whose handler is watching.
                ASSERT_TRUE(AwaitWatching());
                c.leaving == Leaving::Reset ? connection.Reset() : connection.Close();
            }
            EXPECT_EQ(AwaitWatchOutcome(), c.outcome);
        });
    }
    // The connection serves on after a handler watched it.
    HttpConnection connection = Connect();
    // With a wait of 0 the handler asks for the cancellation and answers at once, so the exchange
    // after it shows the connection still readable once the watching has ended.
    connection.Send(MakeRequest("GET", "/watch/0"));
    EXPECT_EQ(connection.ReadResponse().body, "stayed");
    EXPECT_EQ(connection.Exchange(MakeRequest("GET", "/echo/again")).body, "again");
}

// The path routing sees keeps escapes the standard escaping would not have produced.
TEST_P(ServerTest, ParametersFollowThePercentPathRule) {
    struct Case {
        std::string_view target;
        std::string_view param;
    };
    // An escape is decoded only when escaping the decoded path again would give the same text. A
    // space becomes %20, so "a%20b" is decoded. The digit 7 needs no escape, so %37 stays, as does
    // %2F. Escapes are produced in upper case, so caf%c3%a9 stays while caf%C3%A9 is decoded. A
    // slash is part of the parameter, and the query is not.
    const std::vector<Case> cases{
        {"/echo/%37", "%37"},
        {"/echo/a%20b", "a b"},
        {"/echo/caf%C3%A9", "caf\u00e9"},
        {"/echo/caf%c3%a9", "caf%c3%a9"},
        {"/echo/a%2Fb", "a%2Fb"},
        {"/echo/a%2fb", "a%2fb"},
        {"/echo/7/8", "7/8"},
        {"/echo/7?x=%zz", "7"},
    };
    HttpConnection connection = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = connection.Exchange(MakeRequest("GET", c.target));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.param);
    }
}

// With two threads, connections are spread over both, each served by one thread from its
// first request to its last, and a drain closes the idle ones wherever they live.
TEST(ServerThreadsTest, ConnectionsStayOnOneThreadEachAndDrainReachesAll) {
    Server server(2);
    server.Routing().Add("GET", "/thread", [](Context& c) -> asio::awaitable<Error> {
        // The handler answers with a value derived from the thread it runs on, which lets the
        // client compare threads without access to the server's insides.
        co_return co_await c.Write(
            200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    });
    const auto bound = server.Listening().Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    server.Listening().ServeInBackground();

    std::vector<HttpConnection> connections;
    std::set<std::string> threads;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The reference is used within this round only, since adding the next connection may move
        // the vector's elements.
        HttpConnection& connection = connections.emplace_back("127.0.0.1", bound->port(), 10s);
        const HttpResponse first = connection.Exchange(MakeRequest("GET", "/thread"));
        const HttpResponse second = connection.Exchange(MakeRequest("GET", "/thread"));
        EXPECT_EQ(first.status, 200);
        // Two requests on one connection must report the same thread; a connection handed from
        // thread to thread could differ here.
        EXPECT_EQ(second.body, first.body);
        threads.insert(first.body);
    }
    // Four connections on two threads must have reached both; if one thread took them all the set
    // would hold a single value.
    EXPECT_EQ(threads.size(), 2U);

    // The connections are idle but still open on the client's side. They are checked before Stop
    // is called, so the closing seen here comes from the drain itself.
    server.Listening().BeginDrain();
    for (HttpConnection& connection : connections) {
        EXPECT_TRUE(connection.PeerClosed());
    }
    server.Listening().Stop();
}

// Runs each ServerTest once with one I/O thread and once with four. The suffixes "1Threads" and
// "4Threads" stay within the letters and digits that GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(IoThreads, ServerTest, ::testing::Values(1U, 4U),
                         [](const ::testing::TestParamInfo<unsigned>& instance) {
                             return std::to_string(instance.param) + "Threads";
                         });

}  // namespace
}  // namespace talvora::http
