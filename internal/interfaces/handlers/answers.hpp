#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "internal/platform/http/routing/context.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::handlers {

// The handlers' small answers. None is a coroutine: each body is encoded before the call
// returns.
// WORKAROUND(gcc-12): being no coroutines also keeps GCC 12 from miscompiling braced
// temporaries inside coroutines.

// A one-member object: {"message": text} or {"error": text}.
boost::asio::awaitable<Error> AnswerText(http::Context& c, int status, std::string_view member,
                                         std::string_view text);

// The catalogue entry under its own status.
boost::asio::awaitable<Error> AnswerError(http::Context& c, const utils::APIError& error);

}  // namespace talvora::handlers
