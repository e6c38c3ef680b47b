#pragma once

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

struct Config {
    DatabaseConfig Database;
    JWTConfig JWT;
    ServerConfig Server;
};

// The variable's value, or `defaultValue` when it is unset or empty.
[[nodiscard]] std::string getEnv(std::string_view key, std::string_view defaultValue);

// The settings from the process environment, after filling gaps from a ".env" file in the working
// directory when one is readable. Fails only when JWT_SECRET is missing, since signing tokens
// with a guessable default would be worse than not starting.
[[nodiscard]] Result<Config> Load();

}  // namespace talvora::config
