/*
 * Two thin wrappers over http::JSON, one for a single text member and one for an error entry whose
 * Code doubles as the HTTP status; each returns that call's awaitable for the handler to await.
 */
#include "internal/interfaces/handlers/answers.hpp"

#include <map>
#include <string>

#include "internal/platform/http/routing/json_answer.hpp"

namespace talvora::handlers {

boost::asio::awaitable<Error> AnswerText(http::Context& c, int status, std::string_view member,
                                         std::string_view text) {
    return http::JSON(c, status,
                      std::map<std::string, std::string>{{std::string(member), std::string(text)}});
}

boost::asio::awaitable<Error> AnswerError(http::Context& c, const utils::APIError& error) {
    return http::JSON(c, static_cast<int>(error.Code), error);
}

}  // namespace talvora::handlers
