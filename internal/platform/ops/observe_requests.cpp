/*
 * Times each call of the wrapped handler on the steady clock and reports it to the shared metrics
 * once the handler has finished, passing its error on unchanged.
 */
#include "internal/platform/ops/observe_requests.hpp"

#include <chrono>

namespace talvora::ops {

http::Layer ObserveRequests(std::shared_ptr<Metrics> metrics) {
    return [metrics = std::move(metrics)](http::Handler next) -> http::Handler {
        return [metrics,
                next = std::move(next)](http::Context& c) -> boost::asio::awaitable<Error> {
            const auto start = std::chrono::steady_clock::now();
            Error error = co_await next(c);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            // Read after the await, when the inner handler has settled the status.
            metrics->ObserveRequest(c.RoutePattern(), c.Method(), c.Response().status,
                                    elapsed.count());
            co_return error;
        };
    };
}

}  // namespace talvora::ops
