#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.hpp"

namespace talvora::config {

struct DatabaseConfig {
    std::string Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::string Name;
    std::string SSLMode;
};

struct JWTConfig {
    std::string Secret;
};

struct ServerConfig {
    std::string Port;
};

// The most failed sign-ins one account may have counted before POST /login refuses it for the
// rest of the hour; the setting may only lower it.
inline constexpr std::int64_t kMaxLoginFailuresCeiling = 100;

struct LoginConfig {
    std::int64_t MaxFailures = kMaxLoginFailuresCeiling;
};

struct Config {
    DatabaseConfig Database;
    JWTConfig JWT;
    ServerConfig Server;
    LoginConfig Login;
};

// The variable's value, or `defaultValue` when it is unset or empty.
[[nodiscard]] std::string getEnv(std::string_view key, std::string_view defaultValue);

// The settings from the process environment, after filling gaps from a ".env" file in the working
// directory when one is readable. Fails when JWT_SECRET is missing, since signing tokens with a
// guessable default would be worse than not starting, and when LOGIN_MAX_FAILURES is not a whole
// number from 1 to 100, since guessing what was meant could leave passwords less guarded.
[[nodiscard]] Result<Config> Load();

}  // namespace talvora::config
