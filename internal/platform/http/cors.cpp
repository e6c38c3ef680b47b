/*
 * Adds cross-origin headers to the answer before the next handler runs, because a header set after
 * that handler has written its answer would not be sent. OPTIONS requests stop here with an empty
 * 204, with or without an Origin header. Other methods go on down the chain, and the next
 * handler's result is returned unchanged.
 */
#include "internal/platform/http/cors.hpp"

#include "internal/platform/http/message.hpp"

namespace talvora::http {
namespace asio = boost::asio;

Layer Cors() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](Context& ctx) -> asio::awaitable<Error> {
            auto& header = ctx.ResponseHeader();
            header.insert("Vary", "Origin");
            const bool preflight = ctx.Method() == "OPTIONS";
            const std::string_view origin = ctx.Header("Origin");
            if (origin.empty()) {
                if (!preflight) {
                    co_return co_await next(ctx);
                }
                co_return co_await ctx.NoContent(204);
            }
            header.set("Access-Control-Allow-Origin", "*");
            if (!preflight) {
                co_return co_await next(ctx);
            }
            // A second field beside "Vary: Origin": insert adds to it, where set would replace it.
            header.insert("Vary", "Access-Control-Request-Method");
            header.insert("Vary", "Access-Control-Request-Headers");
            header.set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
            if (const std::string_view requested = ctx.Header("Access-Control-Request-Headers");
                !requested.empty()) {
                header.set("Access-Control-Allow-Headers", requested);
            }
            co_return co_await ctx.NoContent(204);
        };
    };
}

}  // namespace talvora::http
