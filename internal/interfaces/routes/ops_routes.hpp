#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/ops/metrics.hpp"

namespace talvora::routes {

struct OpsDependencies {
    std::shared_ptr<ops::Metrics> metrics;
    // One database round trip, ended early when the token is cancelled.
    std::function<boost::asio::awaitable<Error>(async::CancelToken)> probeDatabase;
    // Set once the process has begun to stop.
    std::shared_ptr<const std::atomic<bool>> stopping;
};

// The operations listener's routes, kept apart from the public ones:
//   GET /livez    200 while the process serves
//   GET /readyz   200 when a database round trip succeeds within a second and the process is
//                 not stopping, else 503 with the reason on one line
//   GET /metrics  the Prometheus text exposition
void InitOpsRoutes(http::Server& server, OpsDependencies dependencies);

}  // namespace talvora::routes
