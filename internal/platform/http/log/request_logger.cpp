/*
 * Times each request around the rest of the chain and writes one JSON line once the outcome is
 * known. The layer awaits the next handler, has a returned error answered by the hook, and only
 * then reads the status, size and latency from the context. The line is put together in a buffer
 * belonging to the thread, which is taken after the last suspension, so two requests on one thread
 * cannot mix their text.
 */
#include "internal/platform/http/log/request_logger.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>

#include "internal/platform/http/log/client_address.hpp"
#include "internal/platform/http/transport/message.hpp"
#include "internal/platform/json/escape.hpp"
#include "internal/platform/log/output.hpp"
#include "internal/platform/time/date_time.hpp"
#include "internal/platform/time/duration_text.hpp"

namespace talvora::http {
namespace asio = boost::asio;

namespace {

// The Content-Length as received, or 0; written as a number, so only its value is kept.
std::uint64_t BytesIn(const Context& c) {
    const std::string_view text = c.Header("Content-Length");
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit 64 bits: "12a" stops before its end and counts as 0,
    // as does a number that overflows.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return 0;
    }
    return value;
}

// The queue copies the line, so each I/O thread builds every line in the same memory.
constexpr std::size_t kKeptLine = 4U << 10;

std::string& ThreadLineBuffer() {
    thread_local std::string line;
    return line;
}

// A member whose key comes written out whole, comma and colon included, so each member costs
// one append for its key.
void AppendMember(std::string& line, std::string_view key, std::string_view value) {
    line += key;
    json::AppendQuoted(line, value);
}

template <std::integral Number>
void AppendNumber(std::string& line, std::string_view key, Number value) {
    line += key;
    // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room enough and
    // its error code needs no check.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    line.append(digits.data(), written.ptr);
}

}  // namespace

void AppendRequestLogLine(std::string& line, const Context& c, const Error& error,
                          std::chrono::nanoseconds latency) {
    // The request's own id wins; without one, the id that a layer or handler set on the answer is
    // used, and with neither the member is an empty string.
    std::string_view id = c.Header("X-Request-Id");
    if (id.empty()) {
        const auto& header = c.ResponseHeader();
        const auto it = header.find("X-Request-Id");
        if (it != header.end()) {
            id = it->value();
        }
    }
    line += "{\"time\":\"";
    datetime::AppendRFC3339(line, datetime::Now());
    line += '"';
    AppendMember(line, R"(,"id":)", id);
    AppendMember(
        line, R"(,"remote_ip":)",
        ClientAddress(c.Header("X-Forwarded-For"), c.Header("X-Real-Ip"), c.PeerAddress()));
    AppendMember(line, R"(,"host":)", c.Host());
    AppendMember(line, R"(,"method":)", c.Method());
    AppendMember(line, R"(,"uri":)", c.Target());
    AppendMember(line, R"(,"user_agent":)", c.Header("User-Agent"));
    AppendNumber(line, R"(,"status":)", c.Response().status);
    AppendMember(line, R"(,"error":)", error.failed() ? error.message() : std::string{});
    // Nanoseconds as a plain integer: 1.5 ms is written as 1500000.
    AppendNumber(line, R"(,"latency":)", latency.count());
    AppendMember(line, R"(,"latency_human":)", datetime::DurationText(latency));
    AppendNumber(line, R"(,"bytes_in":)", BytesIn(c));
    AppendNumber(line, R"(,"bytes_out":)", c.Response().size);
    line += "}\n";
}

Layer RequestLogger() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](Context& c) -> asio::awaitable<Error> {
            // The steady clock does not jump when the wall clock is adjusted, so the difference
            // cannot be negative.
            const auto start = std::chrono::steady_clock::now();
            Error error = co_await next(c);
            if (error.failed()) {
                // Reported before the line is built, so that the status logged is the one the hook
                // answered with. The hook gets a copy, as the error is still needed for the line.
                co_await c.ReportError(error);
            }
            const auto latency = std::chrono::steady_clock::now() - start;
            std::string& line = ThreadLineBuffer();
            // Clearing drops the previous request's text but keeps the memory for this one.
            line.clear();
            AppendRequestLogLine(line, c, error, latency);
            logging::WriteStdout(line);
            if (line.capacity() > kKeptLine) {
                line = std::string();  // a line grown by a long header does not stay
            }
            // The error has been dealt with; returning it again would make Dispatcher::Conclude
            // call the hook a second time.
            co_return Error{};
        };
    };
}

}  // namespace talvora::http
