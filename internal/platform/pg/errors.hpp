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

// A parameter the client would not send: a text holding a NUL byte, which the server could not
// read either. Its text is the one the server gives for such a byte.
struct UnsendableParameter {
    std::string text;
    [[nodiscard]] std::string Error() const { return text; }
};

// The first-row read found no row.
struct NoRows {
    [[nodiscard]] std::string Error() const { return "sql: no rows in result set"; }
};

// The call's cancellation ended before the call completed.
using Canceled = async::Canceled;

inline constexpr const char* kUniqueViolation = "23505";
inline constexpr const char* kDeadlockDetected = "40P01";
inline constexpr const char* kReadOnlySqlTransaction = "25006";

}  // namespace talvora::pg
