#pragma once

#include <string>

#include "internal/platform/http/routing/context.hpp"

namespace talvora::middleware {

// The token guard: admits a request only with "Authorization: Bearer <token>" (exactly that
// scheme and one blank) whose token verifies under `jwtSecret`, and stores the caller's patient
// id under "user_id". Anything else is answered 401 with ErrInvalidToken by the guard itself.
http::Layer JWTMiddleware(std::string jwtSecret);

}  // namespace talvora::middleware
