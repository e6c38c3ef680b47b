// Serves arbitrary bytes as what a client sends on one connection. The connection's steps are
// taken in its order and with its limits: the header block scanner, Beast's request parser fed
// the whole block and then the body as async_read feeds it, the framing and Host checks, the
// request target; then each accepted request goes through routing, CORS, the token guard, body
// decoding into the service's records, the path parameter and the client address, with the
// service's error answers. Pipelined requests follow one another until one closes the
// connection.
//
// The connection's own steps are private to connection.cpp, so they are repeated here: keep
// them in step with it. Beyond not crashing, the whole exchange (what is refused, what each
// request holds, what is answered) must not depend on how the bytes are split into reads.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "internal/application/dto/appointment_dto.hpp"
#include "internal/application/dto/auth_dto.hpp"
#include "internal/application/dto/patient_dto.hpp"
#include "internal/interfaces/middleware/auth_middleware.hpp"
#include "internal/interfaces/middleware/error_middleware.hpp"
#include "internal/interfaces/routes/route_table.hpp"
#include "internal/platform/http/body/body_decoder.hpp"
#include "internal/platform/http/log/client_address.hpp"
#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/http/routing/cors.hpp"
#include "internal/platform/http/routing/dispatcher.hpp"
#include "internal/platform/http/routing/request_target.hpp"
#include "internal/platform/http/routing/router.hpp"
#include "internal/platform/http/routing/sign_in_address.hpp"
#include "internal/platform/http/transport/answer_sink.hpp"
#include "internal/platform/http/transport/chunked_body.hpp"
#include "internal/platform/http/transport/header_block.hpp"
#include "internal/platform/http/transport/message.hpp"
#include "internal/platform/text/parse_int.hpp"

namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
namespace http = talvora::http;
namespace dto = talvora::dto;
using boost::system::error_code;
using talvora::Error;
using Parser = http::RequestParser;

// The connection's limits.
constexpr std::uint32_t kHeaderLimit = 1U << 20;
constexpr std::size_t kLineLimit = 65000;
// Both the most that one read delivers and the slack added to the parser's own header limit in
// Serve.
constexpr std::size_t kReadChunk = 16U << 10;
constexpr std::uint64_t kBodyLimit = 32ULL << 20;
constexpr std::size_t kFieldLimit = 1000;
constexpr http::ChunkedBodyDecoder::Limits kChunkedLimits{
    .body = kBodyLimit,
    .sizeLine = 8U << 10,
    .trailerLine = kLineLimit,
    .trailerSection = kHeaderLimit,
};

constexpr std::string_view kSecret = "fuzz-test-secret";

// ---- The client's bytes as the socket hands them out ---------------------------------------

class Wire {
  public:
    // Both arguments are kept as views, so they must outlive the Wire. readSizes must not be
    // empty, because Read takes an index modulo its size.
    Wire(std::string_view bytes, std::span<const std::size_t> readSizes)
        : rest_(bytes), readSizes_(readSizes) {}

    // Appends the next read to `buffer`; false at the end of the stream.
    bool Read(std::string& buffer) {
        if (rest_.empty()) {
            return false;
        }
        // The sizes are used in a cycle that carries on across requests. With sizes 1, 2, 3, six
        // bytes arrive as three reads; the last read is cut to what is left. Sizes must be above
        // zero, or Read would report success without progress.
        const std::size_t n =
            std::min({rest_.size(), kReadChunk, readSizes_[next_++ % readSizes_.size()]});
        buffer.append(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }

  private:
    std::string_view rest_;
    std::span<const std::size_t> readSizes_;
    std::size_t next_ = 0;
};

// What is buffered and not yet consumed, like the connection's flat_buffer.
class Buffer {
  public:
    // The view points into bytes_, so it holds only until the next Fill, which moves and may
    // reallocate the bytes.
    [[nodiscard]] std::string_view Data() const {
        return std::string_view(bytes_).substr(consumed_);
    }
    // Only the offset moves. n must not exceed Data().size(), or the next Data() would start past
    // the end and throw.
    void Consume(std::size_t n) { consumed_ += n; }
    bool Fill(Wire& wire) {
        // Dropping the consumed front first keeps unconsumed bytes at the start, with the new read
        // right behind them. At the end of the stream those unconsumed bytes are still there.
        bytes_.erase(0, consumed_);
        consumed_ = 0;
        return wire.Read(bytes_);
    }

  private:
    std::string bytes_;
    std::size_t consumed_ = 0;
};

// ---- The connection's steps ------------------------------------------------------------------

enum class HeaderOutcome { Parsed, PeerLeft, TooLarge, BodyTooLarge, Malformed };

// Works in two phases: the scanner looks at the buffer without consuming anything until it finds a
// complete block, and only then does the parser take the bytes. The limits are therefore judged
// before any parsing, and bytes after the header stay buffered for the body or the next request.
HeaderOutcome ReadHeader(Wire& wire, Buffer& buffer, Parser& parser) {
    http::HeaderBlockScanner scanner(kHeaderLimit, kLineLimit, kFieldLimit);
    for (;;) {
        // The scanner gets the whole block so far on each pass, not just the new bytes, which
        // works because nothing is consumed between passes.
        const auto state = scanner.Scan(buffer.Data());
        if (state == http::HeaderBlockScanner::State::TooLarge) {
            return HeaderOutcome::TooLarge;
        }
        if (state == http::HeaderBlockScanner::State::Malformed) {
            return HeaderOutcome::Malformed;
        }
        if (state == http::HeaderBlockScanner::State::Complete) {
            break;
        }
        if (!buffer.Fill(wire)) {
            // This is also the ordinary end of a connection: after the last pipelined request the
            // buffer is empty and the stream has run out.
            return HeaderOutcome::PeerLeft;
        }
    }
    error_code ec;
    // The parser is not eager yet, so it stops at the end of the header and leaves body bytes in
    // the buffer.
    while (!ec && !parser.is_header_done()) {
        const std::string_view data = buffer.Data();
        const std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
        buffer.Consume(used);
        // The complete block is already buffered, so a put that takes nothing and reports nothing
        // would repeat forever. Any error will do here, since it ends up as Malformed.
        if (used == 0 && !ec) {
            ec = beasthttp::error::bad_method;
        }
    }
    // The limit can be hit before any body byte is read, when the declared Content-Length is
    // already above it.
    if (ec == beasthttp::error::body_limit) {
        return HeaderOutcome::BodyTooLarge;
    }
    return ec ? HeaderOutcome::Malformed : HeaderOutcome::Parsed;
}

// Transfer-Encoding is accepted only without Content-Length, with chunked as the final coding, and
// from HTTP/1.1 on. Otherwise the end of the body could be read in two ways, and the next
// pipelined request would start in the wrong place. Version 11 stands for HTTP/1.1.
bool FramingIsSound(const Parser& parser) {
    const auto& header = parser.get();
    if (header.count(beasthttp::field::transfer_encoding) == 0) {
        return true;
    }
    return header.count(beasthttp::field::content_length) == 0 && parser.chunked() &&
           header.version() >= 11;
}

// HTTP/1.1 needs exactly one Host field; HTTP/1.0 may leave it out but may not repeat it.
bool HostIsSound(const Parser& parser) {
    const auto& header = parser.get();
    const std::size_t hosts = header.count(beasthttp::field::host);
    return header.version() >= 11 ? hosts == 1 : hosts <= 1;
}

bool ExpectsContinue(const Parser& parser) {
    const auto& header = parser.get();
    const auto it = header.find(beasthttp::field::expect);
    return it != header.end() && header.version() >= 11 &&
           boost::beast::iequals(it->value(), "100-continue");
}

// The connection's chunked read: the decoder, never the parser, so trailers never become
// headers. Gives the transcript's refusal, or nothing when the body is complete.
std::optional<std::string> ReadChunkedBody(Wire& wire, Buffer& buffer, std::string& body) {
    http::ChunkedBodyDecoder decoder(kChunkedLimits);
    for (;;) {
        const auto step = decoder.Feed(buffer.Data(), body);
        // Consumed before the state is looked at, so that on Complete the buffer already starts at
        // the next pipelined request.
        buffer.Consume(step.consumed);
        switch (step.state) {
            case http::ChunkedBodyDecoder::State::Complete:
                return std::nullopt;
            case http::ChunkedBodyDecoder::State::BodyTooLarge:
                return "413";
            case http::ChunkedBodyDecoder::State::TrailerTooLarge:
                return "431";
            case http::ChunkedBodyDecoder::State::Malformed:
                return "400 body";
            case http::ChunkedBodyDecoder::State::NeedMore:
                break;
        }
        // Reached only on NeedMore. What Feed left unconsumed stays in front of the new bytes for
        // the next call.
        if (!buffer.Fill(wire)) {
            return "peer left in body";
        }
    }
}

// beast::http::async_read on the parser: put what is buffered, read when more is needed, and
// at the end of the stream tell a parser that has begun.
error_code ReadBody(Wire& wire, Buffer& buffer, Parser& parser) {
    // Eager lets one put go on through all the body data it is given. It is set only now because
    // ReadHeader relies on the parser stopping after the header.
    parser.eager(true);
    error_code ec;
    while (!parser.is_done()) {
        if (!buffer.Data().empty()) {
            const std::string_view data = buffer.Data();
            const std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
            buffer.Consume(used);
            // need_more only means that the buffered bytes do not suffice, so it is cleared below
            // and leads to another read instead of a refusal.
            if (ec && ec != beasthttp::error::need_more) {
                return ec;
            }
            ec = {};
            // After progress the buffer is tried again before reading. Only a put that took
            // nothing, with the body still unfinished, falls through to Fill.
            if (used > 0 || parser.is_done()) {
                continue;
            }
        }
        if (!buffer.Fill(wire)) {
            if (parser.got_some()) {
                // The parser decides whether ending here is allowed: a body shorter than its
                // Content-Length gives partial_message, which Serve records as the peer leaving.
                parser.put_eof(ec);
                return ec;
            }
            return beasthttp::error::end_of_stream;
        }
    }
    return ec;
}

// ---- Handling ------------------------------------------------------------------------------

class RecordingSink final : public http::AnswerSink {
  public:
    // Reports every byte as written and no error, so handlers see a client that accepts the whole
    // answer.
    asio::awaitable<WriteResult> Write(std::array<asio::const_buffer, 2> buffers) override {
        std::size_t n = 0;
        for (const auto& b : buffers) {
            written.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        co_return WriteResult{error_code{}, n};
    }
    std::string written;
};

using talvora::routes::Endpoint;
using talvora::routes::kRouteTable;

// The route table's entries as a request finds them: ids are positions in the table, and
// kRouteTable.size() is the not-found route.
struct RoutedEntries {
    http::Router router;
    std::vector<std::string> patterns;
    std::vector<std::vector<std::string>> paramNames;
};

const RoutedEntries& Routes() {
    // Built once and never changed afterwards. Handle passes pointers to elements of patterns and
    // paramNames into the context, so these vectors must not grow or move while requests are
    // served.
    static const RoutedEntries routes = [] {
        RoutedEntries r;
        for (std::size_t i = 0; i < kRouteTable.size(); ++i) {
            r.patterns.emplace_back(kRouteTable[i].pattern);
            // Both vectors grow once per table entry, which keeps index i the same in the table,
            // the router and the two vectors.
            r.paramNames.push_back(r.router.Add(kRouteTable[i].method, kRouteTable[i].pattern, i));
        }
        r.router.Add(std::nullopt, "/*", kRouteTable.size());
        return r;
    }();
    return routes;
}

template <typename Record>
Error DecodeInto(const http::Context& c) {
    // The record is thrown away; what counts is that decoding runs and whether it gives an error.
    Record record;
    return http::Decode(c, record);
}

asio::awaitable<Error> Answer(http::Context& c, Endpoint endpoint) {
    Error decoded;
    // Each endpoint decodes the record its real handler decodes.
    switch (endpoint) {
        case Endpoint::Register:
            decoded = DecodeInto<dto::RegisterPatientRequest>(c);
            break;
        case Endpoint::Login:
            decoded = DecodeInto<dto::LoginRequest>(c);
            break;
        case Endpoint::CreateAppointment:
            decoded = DecodeInto<dto::CreateAppointmentRequest>(c);
            break;
        case Endpoint::UpdateAppointment:
            decoded = DecodeInto<dto::UpdateAppointmentRequest>(c);
            break;
        // No body is decoded for these; they go straight to the address and id steps.
        case Endpoint::ListAppointments:
        case Endpoint::AppointmentByID:
        case Endpoint::DeleteAppointment:
            break;
    }
    if (decoded.failed()) {
        co_return decoded;
    }
    // The derived values go into the answer text, so a difference in any of them between the two
    // runs shows up in the transcript.
    std::string answer = "ok " + http::ClientAddress(c.Header("X-Forwarded-For"),
                                                     c.Header("X-Real-Ip"), c.PeerAddress());
    // The sign-in limit's address, with the peer trusted so that the header is read.
    static const std::vector<boost::asio::ip::address> kTrusted = {
        boost::asio::ip::make_address_v4("127.0.0.1")};
    answer += " counted " + http::SignInAddress("127.0.0.1", c.Header("X-Forwarded-For"), kTrusted);
    if (const std::string_view id = c.Param("id"); !id.empty()) {
        // An id that is not a number is still answered with 200; the text records which way the
        // parse went.
        const auto number = talvora::text::ParseInt64(id);
        answer += number ? " id " + std::to_string(*number) : " bad id";
    }
    co_return co_await c.Write(200, answer);
}

asio::awaitable<void> Handle(http::Context& c) {
    const RoutedEntries& routes = Routes();
    auto found = routes.router.Find(c.Method(), c.Path());
    http::Handler handler = http::NotFoundHandler();
    // The catch-all route has the id kRouteTable.size(), so it fails this test and keeps the
    // not-found handler, as does a search without a match.
    if (found.id && *found.id < kRouteTable.size()) {
        const std::size_t id = *found.id;
        c.SetRoute(&routes.patterns[id], &routes.paramNames[id], std::move(found.values));
        const Endpoint endpoint = kRouteTable[id].endpoint;
        // The endpoint is captured by value because the handler outlives this block.
        handler = [endpoint](http::Context& c) { return Answer(c, endpoint); };
        if (kRouteTable[id].guarded) {
            handler = talvora::middleware::JWTMiddleware(std::string(kSecret))(std::move(handler));
        }
    }
    // CORS is wrapped last and so runs first, around the token guard and the not-found handler
    // alike. With the order swapped, a guarded route would refuse a request before CORS had seen
    // it.
    handler = http::Cors()(std::move(handler));
    if (Error error = co_await handler(c); error.failed()) {
        co_await talvora::middleware::ErrorHandler(std::move(error), c);
    }
    // Covers a handler that returned without error and without writing, so that the request still
    // gets an answer with the status set so far.
    if (!c.Response().committed) {
        static_cast<void>(co_await c.NoContent(c.Response().status));
    }
}

// An answer without its Date header, which changes from run to run.
std::string WithoutDate(std::string_view answer) {
    // The two runs may fall in different seconds, and a Date line would then make equal exchanges
    // look different.
    std::string out;
    for (std::size_t start = 0; start < answer.size();) {
        // Without a further newline the last line runs to the end: in "a\nbc" the second search
        // finds nothing, and min(npos, 3) + 1 gives 4. The loop condition keeps an empty answer
        // out, where size() - 1 would wrap.
        const std::size_t end = std::min(answer.find('\n', start), answer.size() - 1) + 1;
        const std::string_view line = answer.substr(start, end - start);
        if (!line.starts_with("Date: ")) {
            out += line;
        }
        start = end;
    }
    return out;
}

// ---- One connection ------------------------------------------------------------------------

std::vector<std::string> Serve(std::string_view bytes, std::span<const std::size_t> readSizes) {
    // Each step that refuses, continues or answers adds an entry, so comparing two transcripts
    // compares the whole exchange. The wire and the buffer live outside the loop because bytes
    // read past one request belong to the next; the parser is new for each request.
    std::vector<std::string> transcript;
    Wire wire(bytes, readSizes);
    Buffer buffer;
    const http::ErrorHook hook = [](Error, http::Context&) -> asio::awaitable<void> { co_return; };
    asio::io_context io;
    for (;;) {
        Parser parser;
        // The slack keeps the parser's limit above the scanner's, so an oversized header is
        // refused by the scanner as 431 and not by the parser, whose error would be recorded as
        // 400.
        parser.header_limit(kHeaderLimit + kReadChunk);
        parser.body_limit(kBodyLimit);
        const HeaderOutcome header = ReadHeader(wire, buffer, parser);
        if (header == HeaderOutcome::PeerLeft) {
            transcript.emplace_back("peer left");
            break;
        }
        if (header != HeaderOutcome::Parsed) {
            transcript.emplace_back(header == HeaderOutcome::TooLarge       ? "431"
                                    : header == HeaderOutcome::BodyTooLarge ? "413"
                                                                            : "400");
            break;
        }
        if (!FramingIsSound(parser) || !HostIsSound(parser)) {
            transcript.emplace_back("400 framing");
            break;
        }
        auto target = http::ParseRequestTarget(parser.get().target());
        if (!target) {
            transcript.emplace_back("400 target");
            break;
        }
        const bool chunked = parser.chunked();
        std::string chunkedBody;
        // A request without a body is already done after its header and skips both branches.
        if (!parser.is_done() && chunked) {
            if (ExpectsContinue(parser)) {
                // Recorded from the header alone, even if the body is already buffered; otherwise
                // the entry would depend on how the reads fall.
                transcript.emplace_back("100 Continue");
            }
            if (auto refused = ReadChunkedBody(wire, buffer, chunkedBody)) {
                transcript.push_back(std::move(*refused));
                break;
            }
        } else if (!parser.is_done()) {
            if (ExpectsContinue(parser)) {
                transcript.emplace_back("100 Continue");
            }
            const error_code bodyError = ReadBody(wire, buffer, parser);
            if (bodyError == beasthttp::error::body_limit) {
                transcript.emplace_back("413");
                break;
            }
            if (bodyError) {
                // Only errors of Beast's HTTP category are the request's fault, and two of those
                // merely say that the stream ended early.
                const bool refused =
                    bodyError.category() ==
                        beasthttp::make_error_code(beasthttp::error::bad_target).category() &&
                    bodyError != beasthttp::error::end_of_stream &&
                    bodyError != beasthttp::error::partial_message;
                transcript.emplace_back(refused ? "400 body" : "peer left in body");
                break;
            }
        }

        http::RequestFacts facts;
        facts.target = std::move(*target);
        facts.peerAddress = "127.0.0.1";
        facts.peerPort = 40000;
        const auto length = parser.content_length();
        // No Content-Length counts as empty, like a length of 0. A chunked body is not declared
        // empty even if it turns out to hold no data. This has to be read before release() takes
        // the message out of the parser.
        facts.bodyDeclaredEmpty = !parser.chunked() && (!length || *length == 0);
        RecordingSink sink;
        http::RequestMessage request = parser.release();
        if (chunked) {
            // The parser never saw the chunked data, so its message has an empty body until the
            // decoded one is put in.
            request.body() = std::move(chunkedBody);
        }
        http::Context c(std::move(request), std::move(facts), sink, hook, {});
        // Recorded before handling, so the entry shows what was parsed even when the request is
        // then refused.
        transcript.push_back(std::string(c.Method()) + " " + std::string(c.Target()) + " path " +
                             c.Path() + " query " + c.RawQuery() + " body " + c.Body());
        asio::co_spawn(io, Handle(c), [](const std::exception_ptr& fault) {
            // Rethrowing makes the exception leave io.run() and then the fuzz entry point, instead
            // of being lost with the coroutine.
            if (fault) {
                std::rethrow_exception(fault);  // a fault escaping a request is a finding
            }
        });
        // A run that finishes its work leaves the context stopped; without the restart the second
        // pipelined request would not be handled. run() returns once the coroutine is done, so c
        // and sink outlive it.
        io.restart();
        io.run();
        transcript.push_back(WithoutDate(sink.written));
        if (!c.KeepAlive()) {
            break;
        }
    }
    return transcript;
}

void Report(const char* label, const std::vector<std::string>& transcript) {
    std::fprintf(stderr, "---- %s\n", label);
    for (const std::string& line : transcript) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = talvora::fuzz::AsText(data, size);
    // Still bounded by the connection's read size: 40000 bytes arrive as 16384, 16384 and 7232.
    static constexpr std::array<std::size_t, 1> kAllAtOnce = {kReadChunk};
    // One cycle covers 96 bytes in seven reads, so boundaries fall inside short tokens such as
    // line ends and chunk sizes as well as between them.
    static constexpr std::array<std::size_t, 7> kSmallReads = {1, 2, 3, 5, 8, 13, 64};
    // TALVORA_FUZZ_TRACE=1 prints each exchange, to see what an input does when replayed.
    static const bool trace = std::getenv("TALVORA_FUZZ_TRACE") != nullptr;
    const auto whole = Serve(bytes, kAllAtOnce);
    if (trace) {
        Report("exchange", whole);
    }
    const auto pieces = Serve(bytes, kSmallReads);
    if (whole != pieces) {
        Report("all at once", whole);
        Report("in small reads", pieces);
        talvora::fuzz::Violated("the exchange depends on how the bytes arrive");
    }
    return 0;
}
