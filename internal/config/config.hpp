#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.hpp"

namespace talvora::config {

struct DatabaseConfig {
    std::string Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::string Name;
    std::string SSLMode;
    // Each statement text prepared once per connection; off for a pooler in transaction mode,
    // which may run each transaction on another server connection.
    bool PreparedStatements = true;
    // libpq's target_session_attrs: which server of a host list to keep (read-write finds the
    // primary after a failover); empty: left out of the connection string.
    std::string TargetSessionAttrs{};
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
    // Proxies whose X-Forwarded-For names the client a sign-in's failures are counted under;
    // none: the connection's peer always.
    std::vector<boost::asio::ip::address> TrustedProxies;
};

// The operations listener (health and metrics) and how the process stops.
struct OpsConfig {
    std::string Port;  // empty: no operations listener
    std::string Address = "127.0.0.1";
    // None: a stop signal ends the process at once. Set: a stop signal stops accepting and
    // waits up to this long for the requests being answered.
    std::optional<std::chrono::milliseconds> ShutdownGrace;
};

struct Config {
    DatabaseConfig Database;
    JWTConfig JWT;
    ServerConfig Server;
    LoginConfig Login;
    OpsConfig Ops;
};

// The variable's value, or `defaultValue` when it is unset or empty.
[[nodiscard]] std::string getEnv(std::string_view key, std::string_view defaultValue);

// The settings from the process environment, after filling gaps from a ".env" file in the working
// directory when one is readable. Fails when JWT_SECRET is missing, since signing tokens with a
// guessable default would be worse than not starting, and when LOGIN_MAX_FAILURES is not a whole
// number from 1 to 100, since guessing what was meant could leave passwords less guarded, and
// when SHUTDOWN_GRACE is not a duration such as "30s", when DB_PREPARED_STATEMENTS is
// neither "true" nor "false", when DB_TARGET_SESSION_ATTRS is not one of libpq's values, and
// when TRUSTED_PROXIES is not a comma-separated list of IP
// addresses (a proxy that cannot be named would be no proxy at all, or every client's).
[[nodiscard]] Result<Config> Load();

}  // namespace talvora::config
