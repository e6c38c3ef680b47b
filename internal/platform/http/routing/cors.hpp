#pragma once

#include "internal/platform/http/routing/context.hpp"

namespace talvora::http {

// Lets browser front ends of any origin call the service: adds the cross-origin headers to every
// answer and answers every OPTIONS request 204 itself, before any route layer runs.
Layer Cors();

}  // namespace talvora::http
