#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/routing/request_target.hpp"
#include "internal/platform/http/routing/value_store.hpp"

namespace talvora::http {

// Beast's types, defined in message.hpp and answer_sink.hpp: a handler compiles none of Beast.
class RequestMessage;
class AnswerHeader;
class AnswerSink;
class Context;

// A handler either writes its answer and returns no error, or returns an error.
using Handler = std::function<boost::asio::awaitable<Error>(Context&)>;
// A layer wraps the next handler of the chain.
using Layer = std::function<Handler(Handler)>;
// The central error responder.
using ErrorHook = std::function<boost::asio::awaitable<void>(Error, Context&)>;

// The answer as it is being built.
// Its header fields are the context's ResponseHeader().
struct Answer {
    int status = 200;
    bool committed = false;  // the status line has been written
    std::uint64_t size = 0;  // body bytes written
};

// What the connection knows of a request beyond its message.
struct RequestFacts {
    RequestTarget target;
    std::string peerAddress;  // the peer's IP address, without port or brackets
    std::uint16_t peerPort = 0;
    bool bodyDeclaredEmpty = true;  // no body, or Content-Length 0 (a chunked body is never)
};

// One request's context: the request, its route, its answer, its value store and its
// cancellation. Used by the one task serving the request.
class Context {
  public:
    Context(RequestMessage request, RequestFacts facts, AnswerSink& sink, const ErrorHook& hook,
            async::CancelToken cancellation);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&&) = delete;
    Context& operator=(Context&&) = delete;
    ~Context();

    // The request.
    [[nodiscard]] const RequestMessage& Request() const;
    [[nodiscard]] std::string_view Method() const;
    [[nodiscard]] std::string_view Target() const;
    [[nodiscard]] const std::string& Path() const { return facts_.target.path; }
    [[nodiscard]] const std::string& RawQuery() const { return facts_.target.rawQuery; }
    // The Host header, or the host of an absolute request target.
    [[nodiscard]] std::string_view Host() const;
    // The first value of a header, the name compared without regard to letter case; or empty.
    [[nodiscard]] std::string_view Header(std::string_view name) const;
    [[nodiscard]] const std::string& Body() const;
    [[nodiscard]] bool BodyDeclaredEmpty() const { return facts_.bodyDeclaredEmpty; }
    [[nodiscard]] const std::string& PeerAddress() const { return facts_.peerAddress; }
    [[nodiscard]] bool IsHead() const;

    // The matched route.
    void SetRoute(const std::string* pattern, const std::vector<std::string>* names,
                  std::vector<std::string> values);
    [[nodiscard]] std::string_view RoutePattern() const;
    // The parameter's text from the matched route, or empty.
    [[nodiscard]] std::string_view Param(std::string_view name) const;

    // The answer.
    [[nodiscard]] Answer& Response() { return answer_; }
    [[nodiscard]] const Answer& Response() const { return answer_; }
    // The answer's header fields (Beast's; include message.hpp to use them).
    [[nodiscard]] AnswerHeader& ResponseHeader();
    [[nodiscard]] const AnswerHeader& ResponseHeader() const;
    // Sets an answer header, replacing any field of that name.
    void SetHeader(std::string_view name, std::string_view value);
    // Records `status` and sends the status line, the headers and `body` in one write (no body
    // for HEAD). Fails when the answer is already committed or the write fails.
    boost::asio::awaitable<Error> Write(int status, std::string_view body);
    // Like Write, with a body the context keeps until the answer is sent, so that the caller's
    // text need not outlive the awaiting.
    boost::asio::awaitable<Error> WriteOwned(int status, std::string body);
    // Records `status` and sends the status line and headers; no body and no Content-Type.
    boost::asio::awaitable<Error> NoContent(int status);

    [[nodiscard]] ValueStore& Values() { return values_; }
    // The request's cancellation: the one given at construction, unless the sink watches the
    // client, which it starts doing now.
    [[nodiscard]] const async::CancelToken& Cancellation() const;

    // Hands an error to the central error responder.
    boost::asio::awaitable<void> ReportError(Error error);

    // Whether the connection stays open after this answer.
    [[nodiscard]] bool KeepAlive() const { return keepAlive_; }

  private:
    boost::asio::awaitable<Error> Send(int status, std::string_view body, bool withBody);
    void BuildHead(std::string& head, std::size_t contentLength) const;

    // The request message and the answer's header, held apart so that this header need not
    // compile Beast.
    // They live in a block the thread keeps for reuse, like their fields.
    struct Parts;
    struct PartsDeleter {
        void operator()(Parts* parts) const noexcept;
    };
    static std::unique_ptr<Parts, PartsDeleter> MakeParts(RequestMessage request);
    std::unique_ptr<Parts, PartsDeleter> parts_;
    RequestFacts facts_;
    AnswerSink& sink_;
    const ErrorHook& hook_;
    mutable async::CancelToken cancellation_;
    mutable bool departureAsked_ = false;
    bool keepAlive_;

    const std::string* routePattern_ = nullptr;
    const std::vector<std::string>* paramNames_ = nullptr;
    std::vector<std::string> paramValues_;

    Answer answer_;
    std::string ownedBody_;  // the body of WriteOwned while it is sent
    ValueStore values_;
};

}  // namespace talvora::http
