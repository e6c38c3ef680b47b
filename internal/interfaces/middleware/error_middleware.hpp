#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/http/routing/context.hpp"

namespace talvora::middleware {

// The central error responder, installed as the server's error hook. Answers an error returned
// instead of an answer: an APIError with its own code and body, a StatusError with its code and
// {"code","message"}, anything else with a generic 500. An answer already begun is left as it
// is, and a failure to write is ignored: the request log shows the status either way.
boost::asio::awaitable<void> ErrorHandler(Error err, http::Context& c);

}  // namespace talvora::middleware
