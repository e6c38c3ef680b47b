#pragma once

#include <string>

#include "internal/platform/async/cancel.hpp"

namespace talvora::pg {

// An error reported by the server for a statement, with its SQLSTATE and, for a violated
// rule, the constraint's name.
struct ServerError {
    std::string severity;
    std::string message;
    std::string sqlstate;
    std::string constraint;
    [[nodiscard]] std::string Error() const {
        return severity + ": " + message + " (SQLSTATE " + sqlstate + ")";
    }
};

// The first-row read found no row.
struct NoRows {
    [[nodiscard]] std::string Error() const { return "sql: no rows in result set"; }
};

// The call's cancellation context ended before the call completed.
using Canceled = async::Canceled;

inline constexpr const char* kUniqueViolation = "23505";
inline constexpr const char* kDeadlockDetected = "40P01";

}  // namespace talvora::pg
