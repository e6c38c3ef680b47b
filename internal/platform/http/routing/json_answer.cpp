#include "internal/platform/http/routing/json_answer.hpp"

#include <boost/beast/http/field.hpp>

#include "internal/platform/http/body/query.hpp"
#include "internal/platform/http/transport/message.hpp"

namespace talvora::http {
namespace detail {

bool PrepareJsonAnswer(Context& c) {
    auto& header = c.ResponseHeader();
    if (header.find(boost::beast::http::field::content_type) == header.end()) {
        header.set(boost::beast::http::field::content_type, "application/json");
    }
    return QueryHasKey(c.RawQuery(), "pretty");
}

namespace {

boost::asio::awaitable<Error> Failed(Error error) {
    co_return error;
}

}  // namespace

// A plain function: the context keeps the text while it is sent, so an answer costs no frame here.
boost::asio::awaitable<Error> WriteEncoded(Context& c, int status, Result<std::string> text) {
    if (!text) {
        return Failed(text.error());
    }
    return c.WriteOwned(status, std::move(*text));
}

}  // namespace detail
}  // namespace talvora::http
