#include "internal/platform/http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/http/header_block.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/server_logger.hpp"
#include "internal/platform/http/status_error.hpp"

namespace talvora::http {
namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 1U << 20;  // the whole header block
// The parser stores a field's name and value in at most 64 KiB each.
constexpr std::size_t kLineLimit = 65000;
constexpr std::size_t kReadChunk = 16U << 10;
// Large enough for the form (10 MiB) and multipart (32 MiB) readers.
constexpr std::uint64_t kBodyLimit = 32ULL << 20;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class Connection final : public AnswerSink {
  public:
    Connection(tcp::socket socket, const Server& server)
        : socket_(std::move(socket)), server_(server) {}

    asio::awaitable<error_code> Write(std::array<asio::const_buffer, 2> buffers) override {
        auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
        static_cast<void>(n);
        co_return ec;
    }

    asio::awaitable<void> Run();

  private:
    // Answers a request the facility refuses itself, then the connection closes.
    asio::awaitable<void> Refuse(int status) {
        const std::string code = std::to_string(status) + " " + std::string(ReasonPhrase(status));
        const std::string text = "HTTP/1.1 " + code +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Connection: close\r\n\r\n" +
                                 code;
        co_await asio::async_write(socket_, asio::buffer(text), kTuple);
        co_await DrainBeforeClose();
    }

    // Closing with unread bytes in the socket makes the kernel send a reset, which can destroy
    // the refusal before the client reads it. So stop sending, then read and discard what the
    // client still sends, for half a second at most.
    asio::awaitable<void> DrainBeforeClose() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        asio::steady_timer deadline(socket_.get_executor(), std::chrono::milliseconds(500));
        deadline.async_wait([this](error_code ec) {
            if (!ec) {
                error_code cancelIgnored;
                socket_.cancel(cancelIgnored);
            }
        });
        std::array<char, 16U << 10> sink{};
        for (;;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
            static_cast<void>(n);
            if (ec) {
                break;
            }
        }
        deadline.cancel();
    }

    // Whether the request's framing is one this server accepts: Beast still takes
    // Transfer-Encoding together with Content-Length, a coding list that does not end in
    // chunked, and chunked bodies over HTTP/1.0, each a door to request smuggling.
    static bool FramingIsSound(const beasthttp::request_parser<beasthttp::string_body>& parser) {
        const auto& header = parser.get();
        const bool hasTransferEncoding = header.count(beasthttp::field::transfer_encoding) > 0;
        if (!hasTransferEncoding) {
            return true;
        }
        return header.count(beasthttp::field::content_length) == 0 && parser.chunked() &&
               header.version() >= 11;
    }

    // HTTP/1.1 requires exactly one Host header; two would leave the log and routing guessing.
    static bool HostIsSound(const beasthttp::request_parser<beasthttp::string_body>& parser) {
        const auto& header = parser.get();
        const std::size_t hosts = header.count(beasthttp::field::host);
        return header.version() >= 11 ? hosts == 1 : hosts <= 1;
    }

    static bool ExpectsContinue(const beasthttp::request_parser<beasthttp::string_body>& parser) {
        const auto& header = parser.get();
        const auto it = header.find(beasthttp::field::expect);
        return it != header.end() && header.version() >= 11 &&
               boost::beast::iequals(it->value(), "100-continue");
    }

    RequestFacts Facts(const beasthttp::request_parser<beasthttp::string_body>& parser,
                       RequestTarget target) const {
        RequestFacts facts;
        facts.target = std::move(target);
        error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            auto address = peer.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped()) {
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            }
            facts.peerAddress = address.to_string();
            facts.peerPort = peer.port();
        }
        const auto length = parser.content_length();
        facts.bodyDeclaredEmpty = !parser.chunked() && (!length || *length == 0);
        return facts;
    }

    // The request's cancellation, ended when the client goes away while its handler runs.
    struct Watch {
        async::CancelSource cancellation;
        bool done = false;
    };

    // Watches the socket while a handler runs: end of stream or a reset ends the request's
    // cancellation context; the first byte of a pipelined request ends the watch and stays
    // unread for the next request.
    std::shared_ptr<Watch> WatchForDeparture() {
        auto watch = std::make_shared<Watch>();
        socket_.async_wait(tcp::socket::wait_read, [watch,
                                                    fd = socket_.native_handle()](error_code ec) {
            watch->done = true;
            if (ec) {
                return;
            }
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                watch->cancellation.Cancel();
            }
        });
        return watch;
    }

    // Only one read may be pending on the socket: the watch must be over before the next read.
    asio::awaitable<void> StopWatching(Watch& watch) {
        if (watch.done) {
            co_return;
        }
        error_code ignored;
        socket_.cancel(ignored);
        while (!watch.done) {
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
    }

    enum class HeaderOutcome { Parsed, PeerLeft, TooLarge, BodyTooLarge, Malformed };

    // Reads until the header block is complete, within its limits, then parses it.
    asio::awaitable<HeaderOutcome> ReadHeader(
        beasthttp::request_parser<beasthttp::string_body>& parser) {
        HeaderBlockScanner scanner(kHeaderLimit, kLineLimit);
        for (;;) {
            const auto data = buffer_.data();
            const std::string_view received(static_cast<const char*>(data.data()), data.size());
            const auto state = scanner.Scan(received);
            if (state == HeaderBlockScanner::State::TooLarge) {
                co_return HeaderOutcome::TooLarge;
            }
            if (state == HeaderBlockScanner::State::Malformed) {
                co_return HeaderOutcome::Malformed;
            }
            if (state == HeaderBlockScanner::State::Complete) {
                break;
            }
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
            if (ec) {
                co_return HeaderOutcome::PeerLeft;  // gone before a whole header arrived: no answer
            }
            buffer_.commit(n);
        }
        // The whole block is buffered, so the parser either finishes the header or fails; a
        // call that makes no progress means it wants bytes the block cannot give.
        error_code ec;
        while (!ec && !parser.is_header_done()) {
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (used == 0 && !ec) {
                ec = beasthttp::error::bad_method;
            }
        }
        if (ec == beasthttp::error::body_limit) {
            co_return HeaderOutcome::BodyTooLarge;
        }
        co_return ec ? HeaderOutcome::Malformed : HeaderOutcome::Parsed;
    }

    void Close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    const Server& server_;
    boost::beast::flat_buffer buffer_;
};

asio::awaitable<void> Connection::Run() {
    for (;;) {
        beasthttp::request_parser<beasthttp::string_body> parser;
        parser.header_limit(kHeaderLimit +
                            kReadChunk);  // the scanner has bounded the block already
        parser.body_limit(kBodyLimit);

        const HeaderOutcome header = co_await ReadHeader(parser);
        if (header == HeaderOutcome::PeerLeft) {
            break;
        }
        if (header != HeaderOutcome::Parsed) {
            co_await Refuse(header == HeaderOutcome::TooLarge       ? 431
                            : header == HeaderOutcome::BodyTooLarge ? 413
                                                                    : 400);
            break;
        }
        if (!FramingIsSound(parser) || !HostIsSound(parser)) {
            co_await Refuse(400);
            break;
        }
        auto target = ParseRequestTarget(parser.get().target());
        if (!target) {
            co_await Refuse(400);
            break;
        }
        if (!parser.is_done()) {
            if (ExpectsContinue(parser)) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
                static_cast<void>(n);
                if (ec) {
                    break;
                }
            }
            auto [bodyError, bodyBytes] =
                co_await beasthttp::async_read(socket_, buffer_, parser, kTuple);
            static_cast<void>(bodyBytes);
            if (bodyError == beasthttp::error::body_limit) {
                co_await Refuse(413);
                break;
            }
            if (bodyError) {
                if (bodyError.category() ==
                        beasthttp::make_error_code(beasthttp::error::bad_target).category() &&
                    bodyError != beasthttp::error::end_of_stream &&
                    bodyError != beasthttp::error::partial_message) {
                    co_await Refuse(400);
                }
                break;
            }
        }

        RequestFacts facts = Facts(parser, std::move(*target));
        const auto watch = WatchForDeparture();
        Context ctx(parser.release(), std::move(facts), *this, server_.ErrorHookRef(),
                    watch->cancellation.Token());
        co_await server_.Handle(ctx);
        co_await StopWatching(*watch);
        watch->cancellation.Cancel();  // the request is finished
        if (!ctx.KeepAlive()) {
            break;
        }
    }
    Close();
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Server& server) {
    Connection connection(std::move(socket), server);
    std::string peer;
    try {
        co_await connection.Run();
        co_return;
    } catch (const AbortConnection&) {
        co_return;
    } catch (const std::exception& e) {
        peer = e.what();
    } catch (...) {
        peer = "unknown fault";
    }
    Diagnostic("panic serving connection: " + peer);
}

}  // namespace talvora::http
