#include "internal/config/config.hpp"

#include <cstdlib>

#include "internal/config/env_file.hpp"

namespace talvora::config {
namespace {

// Inside the compose network the database is reached by its service name.
[[nodiscard]] std::string DefaultDatabaseHost() {
    return getEnv("DOCKER_ENV", "") == "true" ? "postgres" : "localhost";
}

}  // namespace

std::string getEnv(std::string_view key, std::string_view defaultValue) {
    const std::string name(key);
    const char* const value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
        return std::string(defaultValue);
    }
    return value;
}

Result<Config> Load() {
    // The file only fills gaps; a missing or broken one leaves the environment as it is.
    static_cast<void>(LoadEnvFile());

    const std::string defaultHost = DefaultDatabaseHost();
    Config config{
        .Database =
            {
                .Host = getEnv("DB_HOST", defaultHost),
                .Port = getEnv("DB_PORT", "5432"),
                .User = getEnv("DB_USER", "postgres"),
                .Password = getEnv("DB_PASSWORD", ""),
                .Name = getEnv("DB_NAME", "talvora_db"),
                .SSLMode = getEnv("DB_SSLMODE", "disable"),
            },
        .JWT = {.Secret = getEnv("JWT_SECRET", "")},
        .Server = {.Port = getEnv("SERVER_PORT", "8000")},
    };
    if (config.JWT.Secret.empty()) {
        return MakeError("JWT_SECRET environment variable is required");
    }
    return config;
}

}  // namespace talvora::config
