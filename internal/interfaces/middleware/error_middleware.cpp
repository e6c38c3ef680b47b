/*
 * Turns an error that reached the server unanswered into a JSON response, picking status and body
 * by the type the error holds.
 */
#include "internal/interfaces/middleware/error_middleware.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "internal/platform/http/routing/json_answer.hpp"
#include "internal/platform/http/routing/status_error.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::middleware {
namespace {

// A map rather than a record on purpose: its keys come out sorted, "code" before "message".
using ErrorBody = std::map<std::string, std::variant<std::int64_t, std::string>>;

ErrorBody MakeBody(int code, std::string message) {
    return {{"code", std::int64_t{code}}, {"message", std::move(message)}};
}

}  // namespace

boost::asio::awaitable<void> ErrorHandler(Error err, http::Context& c) {
    // Once a response has begun, its status and headers can't be replaced, and a second body would
    // be mixed into the first.
    if (c.Response().committed) {
        co_return;
    }
    // An APIError is serialised as it is, so its own fields shape the body; the other two branches
    // build theirs with MakeBody.
    if (const auto* apiError = err.as<utils::APIError>()) {
        static_cast<void>(co_await http::JSON(c, static_cast<int>(apiError->Code), *apiError));
        co_return;
    }
    if (const auto* statusError = err.as<http::StatusError>()) {
        static_cast<void>(co_await http::JSON(c, statusError->Code,
                                              MakeBody(statusError->Code, statusError->Message)));
        co_return;
    }
    // The original error's text is left out of the body.
    static_cast<void>(co_await http::JSON(c, 500, MakeBody(500, "Internal server error")));
}

}  // namespace talvora::middleware
