#pragma once

// A raw HTTP/1.x client for tests: sends arbitrary bytes over a loopback TCP connection and
// reads answers exactly as they arrive, so malformed requests and pipelining can be exercised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::test {

using namespace std::chrono_literals;

// One parsed answer.
struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The first value of a header (name compared without regard to case), or none.
    [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
    // Every value of a header, in order.
    [[nodiscard]] std::vector<std::string> Headers(std::string_view name) const;
    [[nodiscard]] bool Has(std::string_view name) const { return Header(name).has_value(); }
};

// A blocking TCP connection; every read and write gives up after the time-out with an
// exception, so a test never hangs on a silent server.
class HttpConnection {
  public:
    // Connects to `host` (a numeric IPv4 or IPv6 address) at `port`; throws on failure.
    HttpConnection(std::string_view host, std::uint16_t port,
                   std::chrono::milliseconds timeout = 10s);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    HttpConnection(HttpConnection&& other) noexcept;
    HttpConnection& operator=(HttpConnection&& other) noexcept;
    ~HttpConnection();

    // Writes all of `bytes`.
    void Send(std::string_view bytes);

    // Reads one answer. Answers to HEAD, 1xx, 204 and 304 have no body; otherwise the body is
    // Content-Length bytes, or everything up to the close of the connection.
    HttpResponse ReadResponse(bool toHeadRequest = false);
    // Reads `count` answers in order (none of them to a HEAD request).
    std::vector<HttpResponse> ReadResponses(std::size_t count);

    // Sends `request` and reads its answer.
    HttpResponse Exchange(std::string_view request, bool headRequest = false);

    // Whether the peer closes the connection with nothing more sent: true at end of stream
    // (or a reset), false when bytes arrive. Throws when nothing happens within the time-out.
    bool PeerClosed();
    // Everything the peer sends until it closes the connection.
    std::string ReadUntilClose();

    // Stops sending (half close); the peer sees end of stream.
    void ShutdownWrite();
    // Closes at once with a reset instead of an orderly close.
    void Reset();
    void Close();

    [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

  private:
    // Reads more bytes into the buffer; false at end of stream.
    bool Fill();
    std::string ReadLine();
    std::string ReadExactly(std::size_t n);

    int fd_ = -1;
    std::string buffer_;  // received, not yet consumed
};

// A GET-style request text: "<method> <target> HTTP/1.1", Host, the extra header lines (each
// "Name: value"), then `body` with its Content-Length when it is not empty.
std::string MakeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {}, std::string_view body = {});

}  // namespace talvora::test
