#pragma once

#include <string>
#include <tuple>

#include "internal/platform/json/fields.hpp"

namespace talvora::dto {

// The body of a sign-in.
struct LoginRequest {
    std::string Email;
    std::string Password;

    static constexpr auto Fields() {
        return std::make_tuple(json::MakeField("email", "Email", &LoginRequest::Email),
                               json::MakeField("password", "Password", &LoginRequest::Password));
    }
};

// The answer to a successful sign-in.
struct LoginResponse {
    std::string Token;

    static constexpr auto Fields() {
        return std::make_tuple(json::MakeField("token", "Token", &LoginResponse::Token));
    }
};

}  // namespace talvora::dto
