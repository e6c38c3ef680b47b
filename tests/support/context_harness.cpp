/*
 * Builds the context of one request from a plain description and captures what it answers in
 * memory, with no socket. MakeMessage and MakeFacts turn the same RequestSpec into the two inputs
 * of the context, which writes to a RecordingSink. RunTask drives a coroutine to its end on its
 * own event loop, and Written and JsonAnswer give the actual and the expected bytes for
 * comparison, both without a Date line.
 */
#include "support/context_harness.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <stdexcept>

#include "internal/platform/http/routing/request_target.hpp"
#include "internal/platform/http/transport/message.hpp"

namespace talvora::test {
namespace {

namespace beasthttp = boost::beast::http;

http::RequestMessage MakeMessage(const RequestSpec& request) {
    http::RequestMessage message;
    message.method_string(request.method);
    message.target(request.target);
    message.version(request.version);
    for (const auto& [name, value] : request.headers) {
        message.insert(name, value);
    }
    message.body() = request.body;
    // Chunked wins even when there is a body, so both framings never appear together. An unchunked
    // empty body gets neither header, the one case MakeFacts marks as declared empty.
    if (request.chunked) {
        message.set(beasthttp::field::transfer_encoding, "chunked");
    } else if (!request.body.empty()) {
        message.set(beasthttp::field::content_length, std::to_string(request.body.size()));
    }
    return message;
}

http::RequestFacts MakeFacts(const RequestSpec& request) {
    auto target = http::ParseRequestTarget(request.target);
    if (!target) {
        throw std::invalid_argument("bad request target in test: " + request.target);
    }
    http::RequestFacts facts;
    facts.target = std::move(*target);
    facts.peerAddress = "192.0.2.1";
    facts.peerPort = 40000;
    facts.bodyDeclaredEmpty = !request.chunked && request.body.empty();
    return facts;
}

}  // namespace

boost::asio::awaitable<http::AnswerSink::WriteResult> RecordingSink::Write(
    std::array<boost::asio::const_buffer, 2> buffers) {
    std::size_t written = 0;
    for (const auto& buffer : buffers) {
        bytes_.append(static_cast<const char*>(buffer.data()), buffer.size());
        written += buffer.size();
    }
    ++writes_;
    co_return WriteResult{boost::system::error_code{}, written};
}

// Members initialise in declaration order, so ctx_ has to stay declared after sink_ and hook_,
// which it is given here.
ContextHarness::ContextHarness(const RequestSpec& request)
    : hook_([](Error, http::Context&) -> boost::asio::awaitable<void> { co_return; }),
      ctx_(MakeMessage(request), MakeFacts(request), sink_, hook_,
           async::CancelToken::Background()) {}

std::string ContextHarness::Written() const {
    return WithoutDate(sink_.Bytes());
}

void RunTask(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::string JsonAnswer(std::string_view statusLine, std::string_view body) {
    return std::string(statusLine) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

std::string WithoutDate(std::string_view answer) {
    std::string out(answer);
    const auto start = out.find("\r\nDate: ");
    if (start != std::string::npos) {
        // Searching from start + 2 skips the CRLF before "Date", so the match is the one that ends
        // the line. In "A\r\nDate: x\r\n\r\n" start is 1 and end is 10; erasing those 9 characters
        // leaves "A\r\n\r\n".
        const auto end = out.find("\r\n", start + 2);
        out.erase(start, end - start);
    }
    return out;
}

}  // namespace talvora::test
