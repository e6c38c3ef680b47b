#include "internal/interfaces/middleware/auth_middleware.hpp"

#include <optional>

#include "internal/platform/http/routing/json_answer.hpp"
#include "internal/utils/errors.hpp"
#include "internal/utils/jwt.hpp"

namespace talvora::middleware {
namespace {

// The token of "Bearer <token>": the header split at every single blank must give exactly two
// parts, the first exactly "Bearer". A doubled blank, a tab, another scheme or extra words fail.
std::optional<std::string_view> BearerToken(std::string_view header) {
    const auto blank = header.find(' ');
    if (blank == std::string_view::npos || header.substr(0, blank) != "Bearer") {
        return std::nullopt;
    }
    const std::string_view token = header.substr(blank + 1);
    if (token.find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    return token;
}

boost::asio::awaitable<Error> RefuseToken(http::Context& c) {
    return http::JSON(c, static_cast<int>(utils::ErrInvalidToken.Code), utils::ErrInvalidToken);
}

}  // namespace

http::Layer JWTMiddleware(std::string jwtSecret) {
    // The key is made ready once for every route and request it guards.
    return [key = utils::TokenKey(jwtSecret)](http::Handler next) -> http::Handler {
        // A plain function handing back the refusal's or the next handler's awaitable: every
        // guarded request would otherwise pay for a coroutine frame of its own here.
        return [key, next = std::move(next)](http::Context& c) -> boost::asio::awaitable<Error> {
            const auto token = BearerToken(c.Header("Authorization"));
            if (!token) {
                return RefuseToken(c);
            }
            const auto claims = utils::ValidateJWT(*token, key);
            if (!claims) {
                return RefuseToken(c);
            }
            c.Values().Set("user_id", claims->UserID);
            return next(c);
        };
    };
}

}  // namespace talvora::middleware
