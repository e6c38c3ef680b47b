/*
 * Speaks HTTP/1.x over a blocking socket and parses the answers into plain values. Received bytes
 * take one path: Fill appends whatever arrives to buffer_, and the readers for lines, counted
 * bodies and whole streams take their part from its front. Bytes beyond the current answer stay in
 * buffer_ for the next read, so pipelined answers come out one by one in the order they were sent.
 * Failed connects, sends and receives throw std::system_error, and an answer that cannot be parsed
 * throws std::runtime_error.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace talvora::test {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Folds only ASCII letters, so the result does not depend on the locale; strings of different
// lengths compare unequal.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits the time into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
// The socket options take an all-zero timeval as no limit.
timeval ToTimeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    return tv;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoringCase(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoringCase(n, name)) {
            values.push_back(v);
        }
    }
    return values;
}

HttpConnection::HttpConnection(std::string_view host, std::uint16_t port,
                               std::chrono::milliseconds timeout) {
    const std::string text(host);
    sockaddr_storage storage{};
    socklen_t length = 0;
    // The sockaddr casts are the socket API's own idiom.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        throw std::invalid_argument("not a numeric address: " + text);
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ThrowErrno("socket", errno);
    }
    // Set before connect, because on Linux the send time-out also bounds the wait for the
    // connection.
    const timeval tv = ToTimeval(timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here;
        // errno is saved first because close may change it.
        const int error = errno;
        Close();
        ThrowErrno("connect " + text + ":" + std::to_string(port), error);
    }
}

// The source keeps -1, so its destructor closes nothing; bytes received but not yet read move
// along with the descriptor.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

HttpConnection::~HttpConnection() {
    Close();
}

void HttpConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // makes a closed peer an EPIPE error instead of a SIGPIPE that could end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno(errno == EAGAIN ? "send timed out" : "send", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns after one successful recv, so callers loop until they have enough. A reset counts as end
// of stream; a time-out (EAGAIN on a blocking socket) throws and leaves buffer_ as it was.
bool HttpConnection::Fill() {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNRESET) {
            return false;
        }
        ThrowErrno(errno == EAGAIN ? "recv timed out" : "recv", errno);
    }
}

std::string HttpConnection::ReadLine() {
    for (;;) {
        // The whole buffer is searched again after each Fill, so a CR LF split between two reads
        // is still found. A lone LF does not end a line.
        if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!Fill()) {
            throw std::runtime_error("connection closed inside an answer head; got \"" + buffer_ +
                                     "\"");
        }
    }
}

std::string HttpConnection::ReadExactly(std::size_t n) {
    while (buffer_.size() < n) {
        if (!Fill()) {
            throw std::runtime_error("connection closed after " + std::to_string(buffer_.size()) +
                                     " of " + std::to_string(n) + " body bytes");
        }
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

HttpResponse HttpConnection::ReadResponse(bool toHeadRequest) {
    HttpResponse response;
    const std::string statusLine = ReadLine();
    // "HTTP/1.1 200 OK"; the reason may be empty.
    const auto firstSpace = statusLine.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, the code takes 9 to 11 and the reason starts
    // at 13. At least 12 characters are needed, so "HTTP/1.1 200" passes with an empty reason.
    if (firstSpace == std::string::npos || statusLine.size() < firstSpace + 4) {
        throw std::runtime_error("malformed status line \"" + statusLine + "\"");
    }
    response.version = statusLine.substr(0, firstSpace);
    const std::string_view code = std::string_view(statusLine).substr(firstSpace + 1, 3);
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
    if (ec != std::errc{} || end != code.data() + code.size()) {
        throw std::runtime_error("malformed status line \"" + statusLine + "\"");
    }
    if (statusLine.size() > firstSpace + 4) {
        response.reason = statusLine.substr(firstSpace + 5);
    }
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("malformed header line \"" + line + "\"");
        }
        response.headers.emplace_back(line.substr(0, colon),
                                      std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
    // Decided before Content-Length is looked at: an answer to HEAD or a 304 may state the length
    // of a body that is not sent, and reading it would wait for bytes that never come.
    const bool bodyless =
        toHeadRequest || response.status < 200 || response.status == 204 || response.status == 304;
    if (bodyless) {
        return response;
    }
    if (const auto length = response.Header("Content-Length")) {
        std::size_t n = 0;
        const auto [lengthEnd, lengthError] =
            std::from_chars(length->data(), length->data() + length->size(), n);
        if (lengthError != std::errc{} || lengthEnd != length->data() + length->size()) {
            throw std::runtime_error("malformed Content-Length \"" + *length + "\"");
        }
        response.body = ReadExactly(n);
        return response;
    }
    // Without a length only the close ends the body, so a peer that keeps the connection open runs
    // this into the time-out. Chunk framing is not decoded and would stay in the body.
    response.body = ReadUntilClose();
    return response;
}

std::vector<HttpResponse> HttpConnection::ReadResponses(std::size_t count) {
    std::vector<HttpResponse> responses;
    responses.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        responses.push_back(ReadResponse());
    }
    return responses;
}

HttpResponse HttpConnection::Exchange(std::string_view request, bool headRequest) {
    Send(request);
    return ReadResponse(headRequest);
}

bool HttpConnection::PeerClosed() {
    // Bytes left over from an earlier read already show that the peer sent more. Bytes that Fill
    // receives here also stay buffered for the next read.
    if (!buffer_.empty()) {
        return false;
    }
    return !Fill();
}

std::string HttpConnection::ReadUntilClose() {
    while (Fill()) {
    }
    return std::exchange(buffer_, {});
}

void HttpConnection::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::Reset() {
    if (fd_ >= 0) {
        // Lingering with a zero time makes close drop unsent data and send a reset.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }
}

// Setting fd_ to -1 makes a second call harmless, which the destructor relies on after an explicit
// Close or Reset.
void HttpConnection::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string MakeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test.local\r\n");
    for (const std::string& header : headers) {
        request.append(header).append("\r\n");
    }
    // A body of "abc" adds "Content-Length: 3". With an empty body no length is written, so a
    // caller can pass a Content-Length line of its own in `headers`.
    if (!body.empty()) {
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    request.append("\r\n").append(body);
    return request;
}

}  // namespace talvora::test
