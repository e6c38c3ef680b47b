#include "internal/platform/http/transport/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/http/log/server_logger.hpp"
#include "internal/platform/http/routing/dispatcher.hpp"
#include "internal/platform/http/routing/status_error.hpp"
#include "internal/platform/http/transport/answer_sink.hpp"
#include "internal/platform/http/transport/chunked_body.hpp"
#include "internal/platform/http/transport/connection_registry.hpp"
#include "internal/platform/http/transport/header_block.hpp"
#include "internal/platform/http/transport/heap.hpp"
#include "internal/platform/http/transport/message.hpp"

namespace talvora::http {
namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 1U << 20;  // the whole header block
// The parser stores a field's name and value in at most 64 KiB each.
constexpr std::size_t kLineLimit = 65000;
// Browsers send a dozen or two fields and proxies add a few; the most common server default is
// 100. A thousand leaves room for any honest client while the parser's own cost per field
// (some 80 bytes each) stays near 80 KiB, instead of the 20 MiB a 1 MiB block of empty fields
// would cost.
constexpr std::size_t kFieldLimit = 1000;
constexpr std::size_t kReadChunk = 16U << 10;
// The first read of a request: room for a typical request whole, small enough that the many
// connections waiting for their next request hold little. A larger header takes further reads.
constexpr std::size_t kFirstRead = 1U << 10;
// Large enough for the form (10 MiB) and multipart (32 MiB) readers.
constexpr std::uint64_t kBodyLimit = 32ULL << 20;
// Trailer fields are bounded like the header block; a chunk-size line with its extensions
// like the parser of later Boost releases bounds it.
constexpr ChunkedBodyDecoder::Limits kChunkedLimits{
    .body = kBodyLimit,
    .sizeLine = 8U << 10,
    .trailerLine = kLineLimit,
    .trailerSection = kHeaderLimit,
};
// The read buffer keeps at most this much room while a request is read, and at most the room of
// a first read between requests.
constexpr std::size_t kKeptBuffer = 64U << 10;
constexpr auto kDrainTime = std::chrono::milliseconds(500);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The departure watch of one request; outside the connection so that its default member
// initialisers are complete where the connection's members use them.
struct DepartureWatch {
    async::CancelSource cancellation;
    bool done = false;
    char peeked = 0;
};
class Connection final : public AnswerSink {
  public:
    Connection(tcp::socket socket, const Dispatcher& dispatcher,
               std::shared_ptr<ConnectionRegistry> registry)
        : socket_(std::move(socket)),
          dispatcher_(dispatcher),
          registry_(std::move(registry)),
          presence_(registry_->Join(socket_)) {
        // Writes are tried at once (see Write) and must fail rather than wait when the send
        // buffer is full.
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection() override {
        registry_->Leave(presence_);
        if (heldEver_ >= kLargeHolding) {
            buffer_ = boost::beast::flat_buffer();
            ReturnFreedMemory();
        }
    }

    // Head and body in one sendmsg, tried at once: an answer that fits the socket's send buffer
    // (nearly all) is done without waiting for the reactor, so the request runs to its end in
    // one go and its coroutine frames are back in the thread's cache before the next request
    // takes them.
    std::optional<WriteResult> WriteAtOnce(std::array<asio::const_buffer, 2>& buffers,
                                           std::size_t& sent) override {
        const std::size_t total = asio::buffer_size(buffers);
        error_code ec;
        sent = socket_.write_some(buffers, ec);  // the socket never blocks
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
        }
        if (ec || sent == total) {
            return WriteResult{ec, sent};
        }
        std::size_t skip = sent;
        for (auto& buffer : buffers) {
            const std::size_t part = std::min(skip, buffer.size());
            buffer += part;
            skip -= part;
        }
        return std::nullopt;
    }

    // What the socket did not take at once, written as the reactor allows: the gathered
    // write's own awaitable, no frame here.
    asio::awaitable<WriteResult> Write(std::array<asio::const_buffer, 2> buffers) override {
        return asio::async_write(socket_, buffers, kTuple);
    }

    asio::awaitable<void> Run();

  private:
    // Answers a request the facility refuses itself, then the connection closes. A browser
    // shows a script an answer without the cross-origin headers as a network failure, so a
    // refusal carries them as any routed answer to a request with an Origin does.
    asio::awaitable<void> Refuse(int status) {
        const std::string code = std::to_string(status) + " " + std::string(ReasonPhrase(status));
        const std::string_view crossOrigin =
            refusalCrossOrigin_ ? "Access-Control-Allow-Origin: *\r\nVary: Origin\r\n" : "";
        const std::string text = "HTTP/1.1 " + code +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                                 std::string(crossOrigin) + "Connection: close\r\n\r\n" + code;
        co_await asio::async_write(socket_, asio::buffer(text), kTuple);
        co_await DrainBeforeClose();
    }

    // Closing with unread bytes in the socket makes the kernel send a reset, which can destroy
    // the refusal before the client reads it. So stop sending, then read and discard what the
    // client still sends, for half a second at most. The read and the timer both end before
    // this returns (whichever finishes first cancels the other and is waited for), so no
    // handler outlives the connection.
    asio::awaitable<void> DrainBeforeClose() {
        using namespace asio::experimental::awaitable_operators;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_await (DiscardUntilEnd() || WaitOut(kDrainTime));
    }

    asio::awaitable<void> DiscardUntilEnd() {
        std::array<char, 16U << 10> sink{};
        for (;;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
            static_cast<void>(n);
            if (ec) {
                co_return;
            }
        }
    }

    asio::awaitable<void> WaitOut(std::chrono::milliseconds time) {
        asio::steady_timer deadline(socket_.get_executor(), time);
        auto [ec] = co_await deadline.async_wait(kTuple);
        static_cast<void>(ec);
    }

    // Whether the request's framing is one this server accepts: Beast still takes
    // Transfer-Encoding together with Content-Length, a coding list that does not end in
    // chunked, and chunked bodies over HTTP/1.0, each a door to request smuggling.
    static bool FramingIsSound(const RequestParser& parser) {
        const auto& header = parser.get();
        const bool hasTransferEncoding = header.count(beasthttp::field::transfer_encoding) > 0;
        if (!hasTransferEncoding) {
            return true;
        }
        return header.count(beasthttp::field::content_length) == 0 && parser.chunked() &&
               header.version() >= 11;
    }

    // HTTP/1.1 requires exactly one Host header; two would leave the log and routing guessing.
    static bool HostIsSound(const RequestParser& parser) {
        const auto& header = parser.get();
        const std::size_t hosts = header.count(beasthttp::field::host);
        return header.version() >= 11 ? hosts == 1 : hosts <= 1;
    }

    static bool ExpectsContinue(const RequestParser& parser) {
        const auto& header = parser.get();
        const auto it = header.find(beasthttp::field::expect);
        return it != header.end() && header.version() >= 11 &&
               boost::beast::iequals(it->value(), "100-continue");
    }

    // The peer, asked of the kernel once per connection.
    void LearnPeer() {
        if (peerKnown_) {
            return;
        }
        peerKnown_ = true;
        error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            auto address = peer.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped()) {
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            }
            peerAddress_ = address.to_string();
            peerPort_ = peer.port();
        }
    }

    RequestFacts Facts(const RequestParser& parser, RequestTarget target) {
        LearnPeer();
        RequestFacts facts;
        facts.target = std::move(target);
        facts.peerAddress = peerAddress_;
        facts.peerPort = peerPort_;
        const auto length = parser.content_length();
        facts.bodyDeclaredEmpty = !parser.chunked() && (!length || *length == 0);
        return facts;
    }

    // The request's cancellation, ended when the client goes away while its handler runs.
  public:
    // Watches the socket from now until the handler is finished: end of stream or a reset ends
    // the request's cancellation; the first byte of a pipelined request ends the watch
    // and stays unread for the next request. The watch peeks, which the reactor tries at once
    // and then keeps queued without re-arming the socket's registration.
    async::CancelToken WatchForDeparture() override {
        if (watch_) {
            return watch_->cancellation.Token();
        }
        auto& watch = watch_.emplace();
        socket_.async_receive(asio::buffer(&watch.peeked, 1), tcp::socket::message_peek,
                              [&watch](error_code ec, std::size_t) {
                                  watch.done = true;
                                  if (ec && ec != asio::error::operation_aborted) {
                                      watch.cancellation.Cancel();  // end of stream or reset
                                  }
                              });
        return watch.cancellation.Token();
    }

  private:
    // Only one read may be pending on the socket: the watch must be over before the next read.
    // The request's cancellation then ends, as the request is finished.
    asio::awaitable<void> StopWatching() {
        if (!watch_) {
            co_return;
        }
        if (!watch_->done) {
            error_code ignored;
            socket_.cancel(ignored);
            while (!watch_->done) {
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            }
        }
        watch_->cancellation.Cancel();
        watch_.reset();
    }

    // How serving a request, or reading a part of it, ended. Done: the connection goes on;
    // Close: the answer closes it; PeerLeft: the client went away; the rest are refusals,
    // answered with their status.
    enum class Outcome { Done, Close, PeerLeft, TooLarge, BodyTooLarge, Malformed };

    static int RefusalStatus(Outcome outcome) {
        switch (outcome) {
            case Outcome::TooLarge:
                return 431;
            case Outcome::BodyTooLarge:
                return 413;
            default:
                return 400;
        }
    }

    // Reads until the header block is complete, within its limits, then parses it.
    asio::awaitable<Outcome> ReadHeader(RequestParser& parser) {
        HeaderBlockScanner scanner(kHeaderLimit, kLineLimit, kFieldLimit);
        for (;;) {
            const auto data = buffer_.data();
            const std::string_view received(static_cast<const char*>(data.data()), data.size());
            const auto state = scanner.Scan(received);
            // Only a whole block tells that no Origin field follows; a block cut short by a
            // limit is answered as a cross-origin request could need.
            refusalCrossOrigin_ =
                scanner.SawOrigin() || state != HeaderBlockScanner::State::Complete;
            if (state == HeaderBlockScanner::State::TooLarge) {
                co_return Outcome::TooLarge;
            }
            if (state == HeaderBlockScanner::State::Malformed) {
                co_return Outcome::Malformed;
            }
            if (state == HeaderBlockScanner::State::Complete) {
                break;
            }
            const std::size_t wanted = buffer_.size() == 0 ? kFirstRead : kReadChunk;
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(wanted), kTuple);
            presence_->idle = false;
            if (ec) {
                co_return Outcome::PeerLeft;  // gone before a whole header arrived: no answer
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
        // The block now lives in the parsed fields; a large read buffer need not stay.
        held_ = std::max(held_, buffer_.capacity());
        ShrinkBuffer();
        if (ec == beasthttp::error::body_limit) {
            co_return Outcome::BodyTooLarge;
        }
        co_return ec ? Outcome::Malformed : Outcome::Done;
    }

    // Reads a body of declared length through the parser, which keeps it within the limit.
    asio::awaitable<Outcome> ReadSizedBody(RequestParser& parser) {
        auto [ec, n] = co_await beasthttp::async_read(socket_, buffer_, parser, kTuple);
        static_cast<void>(n);
        if (!ec) {
            co_return Outcome::Done;
        }
        if (ec == beasthttp::error::body_limit) {
            co_return Outcome::BodyTooLarge;
        }
        const bool parseFault =
            ec.category() == beasthttp::make_error_code(beasthttp::error::bad_target).category() &&
            ec != beasthttp::error::end_of_stream && ec != beasthttp::error::partial_message;
        co_return parseFault ? Outcome::Malformed : Outcome::PeerLeft;
    }

    // Reads a chunked body with the decoder, never the parser, so that no trailer field can
    // reach the request's headers.
    asio::awaitable<Outcome> ReadChunkedBody(std::string& body) {
        ChunkedBodyDecoder decoder(kChunkedLimits);
        for (;;) {
            const auto data = buffer_.data();
            const auto step = decoder.Feed(
                std::string_view(static_cast<const char*>(data.data()), data.size()), body);
            buffer_.consume(step.consumed);
            switch (step.state) {
                case ChunkedBodyDecoder::State::Complete:
                    co_return Outcome::Done;
                case ChunkedBodyDecoder::State::BodyTooLarge:
                    co_return Outcome::BodyTooLarge;
                case ChunkedBodyDecoder::State::TrailerTooLarge:
                    co_return Outcome::TooLarge;
                case ChunkedBodyDecoder::State::Malformed:
                    co_return Outcome::Malformed;
                case ChunkedBodyDecoder::State::NeedMore:
                    break;
            }
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
            if (ec) {
                co_return Outcome::PeerLeft;
            }
            buffer_.commit(n);
        }
    }

    void ShrinkBuffer() {
        if (buffer_.capacity() > kKeptBuffer) {
            buffer_.shrink_to_fit();
        }
    }

    // Between requests: a buffer holding nothing keeps no more than a first read's room, so
    // idle connections stay small whatever their last request needed.
    void ShrinkIdleBuffer() {
        if (buffer_.size() == 0 && buffer_.capacity() > kFirstRead) {
            buffer_ = boost::beast::flat_buffer();
        } else {
            ShrinkBuffer();
        }
    }

    void Close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    asio::awaitable<Outcome> ServeOne();

    tcp::socket socket_;
    const Dispatcher& dispatcher_;
    boost::beast::flat_buffer buffer_;
    std::size_t held_ = 0;      // the most the current request made the connection hold
    std::size_t heldEver_ = 0;  // the most any request did
    std::shared_ptr<ConnectionRegistry> registry_;
    std::shared_ptr<ConnectionRegistry::Entry> presence_;
    std::optional<DepartureWatch> watch_;  // while a handler that asked for its cancellation runs
    // Whether a refusal of the current request carries the cross-origin headers: false only
    // when its whole header block had no Origin field with a value.
    bool refusalCrossOrigin_ = true;
    bool peerKnown_ = false;
    std::string peerAddress_;
    std::uint16_t peerPort_ = 0;
    // The request being read and the one being answered. Kept here rather than in the frame of
    // each request's coroutine, which is then small enough for the I/O thread's recycled
    // frames instead of a fresh allocation per request.
    std::optional<RequestParser> parser_;
    std::optional<Context> context_;
};

asio::awaitable<void> Connection::Run() {
    for (;;) {
        // A stopping server answers no further request; one waiting for its first byte is idle
        // and may be closed by the stop (see ConnectionRegistry::Drain).
        if (registry_->Draining()) {
            break;
        }
        presence_->idle = buffer_.size() == 0;
        held_ = 0;
        const Outcome outcome = co_await ServeOne();
        parser_.reset();  // what is left of the request
        held_ = std::max(held_, buffer_.capacity());
        heldEver_ = std::max(heldEver_, held_);
        if (outcome == Outcome::Done) {
            // The request's memory is freed by now; keep the connection small while it waits.
            ShrinkIdleBuffer();
            if (held_ >= kLargeHolding) {
                ReturnFreedMemory();
            }
            continue;
        }
        if (outcome != Outcome::Close && outcome != Outcome::PeerLeft) {
            co_await Refuse(RefusalStatus(outcome));
        }
        break;
    }
    Close();
}

// Reads, checks and answers one request. Done means the connection may serve the next one.
asio::awaitable<Connection::Outcome> Connection::ServeOne() {
    auto& parser = parser_.emplace();
    parser.header_limit(kHeaderLimit + kReadChunk);  // the scanner has bounded the block already
    parser.body_limit(kBodyLimit);

    const Outcome header = co_await ReadHeader(parser);
    if (header != Outcome::Done) {
        co_return header;
    }
    if (!FramingIsSound(parser) || !HostIsSound(parser)) {
        co_return Outcome::Malformed;
    }
    auto target = ParseRequestTarget(parser.get().target());
    if (!target) {
        co_return Outcome::Malformed;
    }
    const bool chunked = parser.chunked();
    std::string chunkedBody;
    if (!parser.is_done()) {
        if (ExpectsContinue(parser)) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
            static_cast<void>(n);
            if (ec) {
                co_return Outcome::PeerLeft;
            }
        }
        const Outcome body =
            chunked ? co_await ReadChunkedBody(chunkedBody) : co_await ReadSizedBody(parser);
        held_ = std::max({held_, chunkedBody.capacity(), parser.get().body().capacity()});
        if (body != Outcome::Done) {
            co_return body;
        }
    }

    RequestFacts facts = Facts(parser, std::move(*target));
    RequestMessage request = parser.release();
    if (chunked) {
        request.body() = std::move(chunkedBody);
    }
    bool keepAlive = false;
    std::exception_ptr fault;
    try {
        Context& c = context_.emplace(std::move(request), std::move(facts), *this,
                                      dispatcher_.ErrorHookRef(), async::CancelToken::Background());
        registry_->RequestStarted();
        struct Finished {
            ConnectionRegistry& registry;
            ~Finished() { registry.RequestFinished(); }
        } finished{*registry_};
        // The chain is awaited here rather than through Dispatcher::Handle: one frame fewer for
        // every request that answers for itself.
        if (Error error = co_await dispatcher_.Dispatch(c); Dispatcher::NeedsConclusion(error, c)) {
            co_await dispatcher_.Conclude(std::move(error), c);
        }
        keepAlive = c.KeepAlive();
    } catch (...) {
        fault = std::current_exception();
    }
    context_.reset();
    // The watch's handler must have run before the connection may end, fault or not.
    co_await StopWatching();
    if (fault) {
        std::rethrow_exception(fault);
    }
    co_return keepAlive ? Outcome::Done : Outcome::Close;
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Dispatcher& dispatcher,
                                      std::shared_ptr<ConnectionRegistry> registry) {
    std::string peer;
    try {
        Connection connection(std::move(socket), dispatcher, std::move(registry));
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
