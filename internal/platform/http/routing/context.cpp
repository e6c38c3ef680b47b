/*
 * Holds one request with its answer and turns a status and body into bytes on the connection.
 * Write, WriteOwned and NoContent all lead to Send, which marks the answer committed, builds the
 * head from the collected header fields and passes head and body to the sink together. Header
 * fields therefore have to be set before the first of these calls, and a second answer is refused.
 * The sink and the error hook are held by reference and must outlive the context.
 */
#include "internal/platform/http/routing/context.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <memory>

#include "internal/platform/http/routing/status_error.hpp"
#include "internal/platform/http/transport/answer_sink.hpp"
#include "internal/platform/http/transport/http_date.hpp"
#include "internal/platform/http/transport/message.hpp"

namespace talvora::http {
namespace beasthttp = boost::beast::http;

struct Context::Parts {
    RequestMessage request;
    AnswerHeader header;
};

// Undoes MakeParts in reverse: the destructor runs first, then the block for one Parts goes back
// to the allocator it came from.
void Context::PartsDeleter::operator()(Parts* parts) const noexcept {
    std::destroy_at(parts);
    FieldAllocator<Parts>().deallocate(parts, 1);
}

std::unique_ptr<Context::Parts, Context::PartsDeleter> Context::MakeParts(RequestMessage request) {
    FieldAllocator<Parts> allocator;
    Parts* const block = allocator.allocate(1);
    // Until the unique_ptr exists nothing owns the block, so a throw during construction has to
    // give it back here.
    try {
        return std::unique_ptr<Parts, PartsDeleter>(
            std::construct_at(block, Parts{.request = std::move(request), .header = {}}));
    } catch (...) {
        allocator.deallocate(block, 1);
        throw;
    }
}

namespace {

// The most room the connection's head buffer keeps between answers; every usual head fits.
constexpr std::size_t kKeptHead = 1U << 10;

// False for 1xx, 204 and 304, the statuses that HTTP defines as having no body.
bool StatusAllowsBody(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

// The request is moved into parts_ first, and keepAlive_ reads it from there. This relies on
// parts_ being declared before keepAlive_, since members are initialised in the order of their
// declaration.
Context::Context(RequestMessage request, RequestFacts facts, AnswerSink& sink,
                 const ErrorHook& hook, async::CancelToken cancellation)
    : parts_(MakeParts(std::move(request))),
      facts_(std::move(facts)),
      sink_(sink),
      hook_(hook),
      cancellation_(std::move(cancellation)),
      keepAlive_(parts_->request.keep_alive()) {}

// Defined here, where Parts is a complete type, and not in the header, where it is only declared.
Context::~Context() = default;

const RequestMessage& Context::Request() const {
    return parts_->request;
}

std::string_view Context::Method() const {
    return parts_->request.method_string();
}

std::string_view Context::Target() const {
    return parts_->request.target();
}

const std::string& Context::Body() const {
    return parts_->request.body();
}

AnswerHeader& Context::ResponseHeader() {
    return parts_->header;
}

const AnswerHeader& Context::ResponseHeader() const {
    return parts_->header;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
    parts_->header.set(name, value);
}

const async::CancelToken& Context::Cancellation() const {
    if (!departureAsked_) {
        // Set before asking, so the sink is asked at most once per request. A token that cannot
        // cancel is dropped, and the one from construction stays.
        departureAsked_ = true;
        if (auto departure = sink_.WatchForDeparture(); departure.CanCancel()) {
            cancellation_ = std::move(departure);
        }
    }
    return cancellation_;
}

// The host of an absolute request target takes precedence over the Host header.
std::string_view Context::Host() const {
    if (!facts_.target.host.empty()) {
        return facts_.target.host;
    }
    return Header("Host");
}

std::string_view Context::Header(std::string_view name) const {
    const auto it = parts_->request.find(name);
    if (it == parts_->request.end()) {
        return {};
    }
    return it->value();
}

bool Context::IsHead() const {
    return parts_->request.method() == beasthttp::verb::head;
}

void Context::SetRoute(const std::string* pattern, const std::vector<std::string>* names,
                       std::vector<std::string> values) {
    // Only pointers to the pattern and the names are kept, so the route they belong to must stay
    // in place while this context is in use. The values are this request's own.
    routePattern_ = pattern;
    paramNames_ = names;
    paramValues_ = std::move(values);
}

std::string_view Context::RoutePattern() const {
    return routePattern_ == nullptr ? std::string_view{} : *routePattern_;
}

std::string_view Context::Param(std::string_view name) const {
    if (paramNames_ == nullptr) {
        return {};
    }
    // Names and values are paired by position, and the shorter list sets the bound. If a name
    // occurs twice, the first one wins.
    for (std::size_t i = 0; i < paramNames_->size() && i < paramValues_.size(); ++i) {
        if ((*paramNames_)[i] == name) {
            return paramValues_[i];
        }
    }
    return {};
}

// Plain functions handing back Send's awaitable: no coroutine frame of their own per answer.
boost::asio::awaitable<Error> Context::Write(int status, std::string_view body) {
    return Send(status, body, true);
}

boost::asio::awaitable<Error> Context::WriteOwned(int status, std::string body) {
    // Kept in a member because Send takes a view and this function returns before the awaitable
    // has run; a local string would be gone by then.
    ownedBody_ = std::move(body);
    return Send(status, ownedBody_, true);
}

boost::asio::awaitable<Error> Context::NoContent(int status) {
    return Send(status, {}, false);
}

boost::asio::awaitable<void> Context::ReportError(Error error) {
    co_await hook_(std::move(error), *this);
}

// The head is written by hand: one buffer, headers in the order the layers set them.
void Context::BuildHead(std::string& head, std::size_t contentLength) const {
    head.clear();
    head += parts_->request.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(answer_.status);
    head.push_back(' ');
    head += ReasonPhrase(answer_.status);
    head += "\r\n";
    for (const auto& field : parts_->header) {
        head += field.name_string();
        head += ": ";
        head += field.value();
        head += "\r\n";
    }
    // An answer without a body still states its length where the status allows one: NoContent(200)
    // sends "Content-Length: 0", NoContent(204) sends no such line.
    if (StatusAllowsBody(answer_.status)) {
        head += "Content-Length: ";
        head += std::to_string(contentLength);
        head += "\r\n";
    }
    head += "Date: ";
    head += HttpDate();
    head += "\r\n";
    // HTTP/1.1 keeps the connection open by default and HTTP/1.0 closes it, so the header is
    // written only when the answer departs from the default of its version.
    if (!keepAlive_ && parts_->request.version() >= 11) {
        head += "Connection: close\r\n";
    } else if (keepAlive_ && parts_->request.version() == 10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
}

boost::asio::awaitable<Error> Context::Send(int status, std::string_view body, bool withBody) {
    if (answer_.committed) {
        co_return MakeError("http: answer already committed");
    }
    answer_.status = status;
    // Set before the write, so that after a failed write nobody tries to send a second head on the
    // same connection.
    answer_.committed = true;
    if (!withBody || !StatusAllowsBody(status)) {
        body = {};
    }
    std::string& head = sink_.HeadBuffer();
    BuildHead(head, body.size());
    // The head was built with the full length, so HEAD for a 12-byte body announces 12 and sends
    // none of it.
    const std::string_view sent = IsHead() ? std::string_view{} : body;
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head),
                                                     boost::asio::buffer(sent.data(), sent.size())};
    std::size_t sentAtOnce = 0;
    auto outcome = sink_.WriteAtOnce(buffers, sentAtOnce);
    if (!outcome) {
        outcome = co_await sink_.Write(buffers);
    }
    const auto [ec, written] = *outcome;
    static_cast<void>(written);
    // Done only after the write, because the buffers point into head until then.
    if (head.capacity() > kKeptHead) {
        head = std::string();  // a head grown by an echoed request header does not stay
    }
    if (ec) {
        // An unknown part of the answer may have gone out, so the connection must not carry
        // another one.
        keepAlive_ = false;
        co_return MakeError("write: " + ec.message());
    }
    answer_.size += body.size();
    co_return Error{};
}

}  // namespace talvora::http
