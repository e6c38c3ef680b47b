/*
 * Vets a connection string before libpq connects with it, and reads the connect time-out back from
 * the started connection. Both functions walk libpq's option array, which ends at a null keyword
 * and is freed by a unique_ptr on return. Connection::Open runs the check first;
 * Connection::Connect turns the time-out into a deadline for each socket.
 */
#include "internal/platform/pg/connection_string.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>

#include "internal/platform/pg/message_text.hpp"

namespace talvora::pg {

namespace {

struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

}  // namespace

Error CheckConnectionString(const std::string& conninfo) {
    char* message = nullptr;
    const std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(
        PQconninfoParse(conninfo.c_str(), &message));
    if (!options) {
        // The message stays null when libpq runs out of memory; otherwise its text is copied
        // before it is freed.
        std::string text = message != nullptr ? LogSafeText(message) : "invalid connection string";
        PQfreemem(message);
        return MakeError(text);
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        // A string that gives no sslmode leaves the value null and passes.
        if (std::string_view(option->keyword) != "sslmode" || option->val == nullptr) {
            continue;
        }
        const std::string_view mode = option->val;
        if (mode != "disable" && mode != "require" && mode != "verify-ca" &&
            mode != "verify-full") {
            return MakeError("unsupported sslmode \"" + std::string(mode) +
                             "\"; only \"disable\", \"require\", \"verify-ca\" and \"verify-full\" "
                             "are supported");
        }
    }
    return {};
}

std::optional<std::chrono::seconds> ConnectTimeout(PGconn* conn) {
    // Asking the connection, not the string, also picks up a value from PGCONNECT_TIMEOUT.
    const std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(PQconninfo(conn));
    if (!options) {
        return std::nullopt;
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) != "connect_timeout" || option->val == nullptr) {
            continue;
        }
        std::string_view text = option->val;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
            text.remove_prefix(1);
        }
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
            text.remove_suffix(1);
        }
        int seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The whole trimmed text must be a positive int: "10s", "0" and an overflowing number all
        // mean no deadline.
        if (ec != std::errc{} || end != text.data() + text.size() || seconds <= 0) {
            return std::nullopt;
        }
        // A limit of 1 becomes 2 seconds; 10 stays 10.
        return std::chrono::seconds(std::max(seconds, 2));
    }
    return std::nullopt;
}

}  // namespace talvora::pg
