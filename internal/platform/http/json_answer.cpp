/*
 * Helpers around encoding a JSON answer: one settles the Content-Type and tells whether the query
 * has the key "pretty", the other sends the encoded text.
 */
#include "internal/platform/http/json_answer.hpp"

#include <boost/beast/http/field.hpp>

#include "internal/platform/http/message.hpp"
#include "internal/platform/http/query.hpp"

namespace talvora::http {
namespace detail {

bool PrepareJsonAnswer(Context& ctx) {
    auto& header = ctx.ResponseHeader();
    if (header.find(boost::beast::http::field::content_type) == header.end()) {
        header.set(boost::beast::http::field::content_type, "application/json");
    }
    return QueryHasKey(ctx.RawQuery(), "pretty");
}

boost::asio::awaitable<Error> WriteEncoded(Context& ctx, int status, Result<std::string> text) {
    if (!text) {
        // Nothing has been written yet, so the error hook can still answer.
        co_return text.error();
    }
    co_return co_await ctx.Write(status, *text);
}

}  // namespace detail
}  // namespace talvora::http
