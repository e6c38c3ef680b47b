#pragma once

#include <memory>

#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/ops/metrics.hpp"

namespace talvora::ops {

// A layer that counts and times every request it wraps, by route pattern, method and final
// status, and changes nothing the request sends or logs. Outermost, so that the status it reads
// is the one the request log line shows.
http::Layer ObserveRequests(std::shared_ptr<Metrics> metrics);

}  // namespace talvora::ops
