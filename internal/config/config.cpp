/*
 * Builds the program's settings from environment variables, with a default for most of them. Load
 * first lets the env file fill gaps in the process environment, then reads through getEnv, which
 * treats an empty variable as unset. Settings with a restricted form go through a parser that
 * returns either the value or an error quoting the rejected text. The first failed check ends
 * Load, so a caller gets a complete Config or one error, never a partly checked one.
 */
#include "internal/config/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "internal/config/env_file.hpp"
#include "internal/platform/text/quote.hpp"
#include "internal/platform/time/parse_duration.hpp"

namespace talvora::config {
namespace {

// Inside the compose network the database is reached by its service name.
[[nodiscard]] std::string DefaultDatabaseHost() {
    // The match is exact: "TRUE" or "1" selects localhost.
    return getEnv("DOCKER_ENV", "") == "true" ? "postgres" : "localhost";
}

// Decimal digits only: no sign, no blanks, no other base.
[[nodiscard]] Result<std::int64_t> ParseMaxLoginFailures(std::string_view text) {
    // Three digits are enough to write the ceiling of 100 and keep the value at 999 or less, so
    // the conversion below cannot overflow.
    constexpr std::size_t kMostDigits = 3;
    std::int64_t value = 0;
    // Text that fails these tests leaves value at 0, which the range check then refuses along with
    // a real "0". "007" passes as 7, while "0100" is refused for its length.
    if (!text.empty() && text.size() <= kMostDigits &&
        std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        // The result can be ignored because the text is already known to be one to three digits.
        static_cast<void>(std::from_chars(text.data(), text.data() + text.size(), value));
    }
    if (value < 1 || value > kMaxLoginFailuresCeiling) {
        return MakeError("LOGIN_MAX_FAILURES must be a whole number from 1 to " +
                         std::to_string(kMaxLoginFailuresCeiling) + ", not " + text::Quote(text));
    }
    return value;
}

// "a, b, c": IP addresses, blanks around each allowed; empty: none.
[[nodiscard]] Result<std::vector<boost::asio::ip::address>> ParseTrustedProxies(
    std::string_view text) {
    std::vector<boost::asio::ip::address> proxies;
    if (text.empty()) {
        return proxies;
    }
    for (std::string_view rest = text;;) {
        const auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        const auto first = entry.find_first_not_of(" \t");
        // An entry of blanks alone becomes empty, which is no address, so a doubled or trailing
        // comma fails the whole list.
        entry = first == std::string_view::npos
                    ? std::string_view{}
                    : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        boost::system::error_code failed;
        proxies.push_back(boost::asio::ip::make_address(std::string(entry), failed));
        if (failed) {
            return MakeError("TRUSTED_PROXIES must be IP addresses separated by commas, not " +
                             text::Quote(text));
        }
        if (comma == std::string_view::npos) {
            return proxies;
        }
        rest.remove_prefix(comma + 1);
    }
}

[[nodiscard]] Result<bool> ParsePreparedStatements(std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return MakeError("DB_PREPARED_STATEMENTS must be true or false, not " + text::Quote(text));
}

// The values libpq 15 takes for target_session_attrs; empty: the setting is left out.
[[nodiscard]] Result<std::string> ParseTargetSessionAttrs(std::string text) {
    constexpr std::array<std::string_view, 6> kAccepted = {
        "any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
    if (text.empty() || std::ranges::find(kAccepted, text) != kAccepted.end()) {
        return text;
    }
    return MakeError(
        "DB_TARGET_SESSION_ATTRS must be any, read-write, read-only, primary, standby or "
        "prefer-standby, not " +
        text::Quote(text));
}

}  // namespace

std::string getEnv(std::string_view key, std::string_view defaultValue) {
    // A string_view need not end in a null character, which std::getenv requires, hence the copy.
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

    // Must come after LoadEnvFile, since DOCKER_ENV may itself be set by that file. A non-empty
    // DB_HOST still wins over this default.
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
                .PreparedStatements = true,
            },
        .JWT = {.Secret = getEnv("JWT_SECRET", "")},
        .Server = {.Port = getEnv("SERVER_PORT", "8000")},
        .Login = {},
        .Ops = {.Port = getEnv("ADMIN_PORT", ""),
                .Address = getEnv("ADMIN_ADDRESS", "127.0.0.1"),
                .ShutdownGrace = std::nullopt},
    };
    if (config.JWT.Secret.empty()) {
        return MakeError("JWT_SECRET environment variable is required");
    }
    // The default passes through the same parser, so the ceiling must itself stay within the
    // digits accepted there.
    const auto maxFailures = ParseMaxLoginFailures(
        getEnv("LOGIN_MAX_FAILURES", std::to_string(kMaxLoginFailuresCeiling)));
    if (!maxFailures) {
        return maxFailures.error();
    }
    config.Login.MaxFailures = *maxFailures;
    auto proxies = ParseTrustedProxies(getEnv("TRUSTED_PROXIES", ""));
    if (!proxies) {
        return proxies.error();
    }
    config.Login.TrustedProxies = std::move(*proxies);
    const auto prepared = ParsePreparedStatements(getEnv("DB_PREPARED_STATEMENTS", "true"));
    if (!prepared) {
        return prepared.error();
    }
    config.Database.PreparedStatements = *prepared;
    auto target = ParseTargetSessionAttrs(getEnv("DB_TARGET_SESSION_ATTRS", ""));
    if (!target) {
        return target.error();
    }
    config.Database.TargetSessionAttrs = std::move(*target);
    // Unset or empty leaves ShutdownGrace as nullopt, which differs from a grace of zero length.
    if (const std::string grace = getEnv("SHUTDOWN_GRACE", ""); !grace.empty()) {
        auto parsed = datetime::ParseDuration(grace);
        if (!parsed) {
            return MakeError("SHUTDOWN_GRACE: " + parsed.error().message());
        }
        config.Ops.ShutdownGrace = *parsed;
    }
    return config;
}

}  // namespace talvora::config
