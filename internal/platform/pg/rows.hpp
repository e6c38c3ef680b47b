#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/time/date_time.hpp"

// libpq's result (PGresult), named here without its header.
struct pg_result;  // NOLINT(readability-identifier-naming): libpq's own name

namespace talvora::pg {

struct ResultDeleter {
    void operator()(pg_result* result) const noexcept;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

// The rows of one statement's result. Owns the result, so it is released on every path.
class Rows {
  public:
    explicit Rows(ResultPtr result) : result_(std::move(result)) {}

    [[nodiscard]] int Count() const;

    // Reads the row's columns, in order, into the destinations: std::int64_t, std::string,
    // datetime::DateTime or bool. A NULL, or text the destination cannot hold, fails the read.
    template <typename... T>
    Error Scan(int row, T&... destinations) const {
        if (const int columns = Columns(); columns < static_cast<int>(sizeof...(T))) {
            return MakeError("sql: expected " + std::to_string(sizeof...(T)) +
                             " destination arguments in Scan, not " + std::to_string(columns));
        }
        int column = 0;
        Error error;
        static_cast<void>(((error = Read(row, column++, destinations), error.ok()) && ...));
        return error;
    }

  private:
    [[nodiscard]] int Columns() const;
    // The value's text; `null` tells a NULL from empty text.
    std::string_view Value(int row, int column, bool& null) const;
    Error Read(int row, int column, std::int64_t& out) const;
    Error Read(int row, int column, std::string& out) const;
    Error Read(int row, int column, datetime::DateTime& out) const;
    Error Read(int row, int column, bool& out) const;

    ResultPtr result_;
};

// Reads PostgreSQL's ISO text of a timestamp, with or without time zone ("2030-06-01
// 13:00:00.123457+05:30"). A value without zone gets offset zero; BC years and infinity fail.
Result<datetime::DateTime> ParseTimestamp(std::string_view text);

}  // namespace talvora::pg
