/*
 * Sets the cross-origin headers as soon as the layer is called, then returns the awaitable of
 * whichever side answers: the next handler, or an empty 204 for OPTIONS. Since the function is no
 * coroutine, its header changes are made before the returned awaitable starts to run.
 */
#include "internal/platform/http/routing/cors.hpp"

#include "internal/platform/http/transport/message.hpp"

namespace talvora::http {
namespace asio = boost::asio;

Layer Cors() {
    return [](Handler next) -> Handler {
        // A plain function handing back the next handler's or the answer's awaitable: no
        // coroutine frame of its own per request.
        return [next = std::move(next)](Context& c) -> asio::awaitable<Error> {
            auto& header = c.ResponseHeader();
            // Added before the origin is looked at, so that a cache also learns from an answer
            // without the cross-origin headers that the answer depends on Origin.
            header.insert("Vary", "Origin");
            const bool preflight = c.Method() == "OPTIONS";
            const std::string_view origin = c.Header("Origin");
            if (origin.empty()) {
                if (!preflight) {
                    return next(c);
                }
                return c.NoContent(204);
            }
            header.set("Access-Control-Allow-Origin", "*");
            if (!preflight) {
                return next(c);
            }
            header.insert("Vary", "Access-Control-Request-Method");
            header.insert("Vary", "Access-Control-Request-Headers");
            header.set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
            if (const std::string_view requested = c.Header("Access-Control-Request-Headers");
                !requested.empty()) {
                // The browser's own list is echoed back as the permitted one; without a list the
                // header is left out.
                header.set("Access-Control-Allow-Headers", requested);
            }
            return c.NoContent(204);
        };
    };
}

}  // namespace talvora::http
