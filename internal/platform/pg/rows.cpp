/*
 * Turns the text cells of a libpq result into typed C++ values. Each typed read fetches its cell
 * through one accessor that separates NULL from empty text, then parses it strictly, so leftover
 * characters are an error. Timestamps take a fixed-position path for four-digit years and fall
 * back to a cursor for longer ones; fraction and zone are parsed the same way after either. A
 * destination is written only once its value has parsed, so a failed read leaves it unchanged.
 */
#include "internal/platform/pg/rows.hpp"

#include <libpq-fe.h>

#include <array>
#include <charconv>

#include "internal/platform/pg/message_text.hpp"

namespace talvora::pg {

void ResultDeleter::operator()(pg_result* result) const noexcept {
    // This also frees the cell text that Value's views point to, so no such view may outlive the
    // Rows.
    PQclear(result);
}

int Rows::Count() const {
    return PQntuples(result_.get());
}

// Scan compares this with its number of destinations before the first read, which keeps column
// indexes in range. Surplus columns are ignored.
int Rows::Columns() const {
    return PQnfields(result_.get());
}

namespace {

// A cursor over the text of one value.
class Cursor {
  public:
    Cursor(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

    // Consumes up to `max` digits; returns how many.
    std::size_t Run(std::size_t max, std::int64_t& out) {
        std::size_t n = 0;
        std::int64_t value = 0;
        while (n < max && pos_ + n < text_.size() && text_[pos_ + n] >= '0' &&
               text_[pos_ + n] <= '9') {
            // Callers here ask for at most nine digits, so the sum cannot overflow; a max above 18
            // could.
            value = value * 10 + (text_[pos_ + n] - '0');
            ++n;
        }
        pos_ += n;
        out = value;
        return n;
    }

    bool Digits(std::size_t min, std::size_t max, std::int64_t& out) {
        // A run longer than max is not an error here: with (2, 2), "123" gives 12 and leaves the
        // "3" for the next Accept or AtEnd to reject.
        return Run(max, out) >= min;
    }

    bool Accept(char c) {
        // A mismatch leaves the position alone, so a caller can try one character and then
        // another, as with the zone's sign.
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    [[nodiscard]] bool AtEnd() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

Error ConversionError(std::string_view text, std::string_view type) {
    return MakeError("sql: converting column value \"" + LogSafeText(text) + "\" to " +
                     std::string(type) + " is unsupported");
}

struct DateAndTime {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
};

// Fourteen digits and five separators.
constexpr std::size_t kFixedLength = 19;

// "YYYY-MM-DD HH:MM:SS", the form of every year from 1 to 9999, read at fixed places rather
// than step by step; false, with nothing consumed, for any other text.
bool ReadFixedDateAndTime(std::string_view text, DateAndTime& t) {
    // The size test must come first, as it keeps the indexed reads in bounds. A five-digit year
    // such as "10000-01-01" has a digit at place 4 and is left to the cursor.
    if (text.size() < kFixedLength || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return false;
    }
    const auto digit = [text](std::size_t i) {
        // A character below '0' wraps around to a large value.
        return static_cast<unsigned>(static_cast<unsigned char>(text[i])) - '0';
    };
    constexpr std::array<std::size_t, 14> kDigitPlaces = {0, 1,  2,  3,  5,  6,  8,
                                                          9, 11, 12, 14, 15, 17, 18};
    // All places are checked before any number is built, so number() needs no check of its own and
    // t stays untouched on failure.
    for (const std::size_t i : kDigitPlaces) {
        if (digit(i) > 9) {
            return false;
        }
    }
    const auto number = [&digit](std::size_t at, std::size_t width) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            value = value * 10 + digit(i);
        }
        return value;
    };
    t = DateAndTime{.year = number(0, 4),
                    .month = number(5, 2),
                    .day = number(8, 2),
                    .hour = number(11, 2),
                    .minute = number(14, 2),
                    .second = number(17, 2)};
    return true;
}

// The date and time of day, with a year of four to nine digits.
bool ReadDateAndTime(Cursor& c, DateAndTime& t) {
    // The && chain fixes the order of reading and stops at the first mismatch. Fields read before
    // it stay set in t, so t is meaningful only on success.
    return c.Digits(4, 9, t.year) && c.Accept('-') && c.Digits(2, 2, t.month) && c.Accept('-') &&
           c.Digits(2, 2, t.day) && c.Accept(' ') && c.Digits(2, 2, t.hour) && c.Accept(':') &&
           c.Digits(2, 2, t.minute) && c.Accept(':') && c.Digits(2, 2, t.second);
}

}  // namespace

Result<datetime::DateTime> ParseTimestamp(std::string_view text) {
    if (text.ends_with(" BC") || text == "infinity" || text == "-infinity") {
        return ConversionError(text, "a date-time");
    }
    DateAndTime t;
    const bool fixed = ReadFixedDateAndTime(text, t);
    // After a fixed read the cursor starts just behind the seconds; otherwise it reads the text
    // from the beginning.
    Cursor c(text, fixed ? kFixedLength : 0);
    // Hours, minutes and seconds need no lower bound, since the digits carry no sign. Hour 24 and
    // second 60 pass and carry over in the sum below: 24:00:00 adds 86400 seconds, which is the
    // next midnight.
    if (!(fixed || ReadDateAndTime(c, t)) || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > 31 || t.hour > 24 || t.minute > 59 || t.second > 60) {
        return ConversionError(text, "a date-time");
    }
    std::int64_t nanos = 0;
    if (c.Accept('.')) {
        // At most nine digits are taken; a tenth stays in the text and fails the AtEnd check.
        const std::size_t digits = c.Run(9, nanos);
        if (digits == 0) {
            return ConversionError(text, "a date-time");
        }
        // Scales the fraction to nanoseconds: ".123457" has six digits, so three more factors of
        // ten give 123457000.
        for (std::size_t i = digits; i < 9; ++i) {
            nanos *= 10;
        }
    }
    std::int64_t offset = 0;
    const bool east = c.Accept('+');
    if (east || c.Accept('-')) {
        std::int64_t oh = 0;
        std::int64_t om = 0;
        std::int64_t os = 0;
        // Minutes and seconds are optional, but a colon must be followed by two digits: "+05" and
        // "+05:30" pass, "+05:" fails.
        if (!c.Digits(2, 2, oh) || (c.Accept(':') && !c.Digits(2, 2, om)) ||
            (c.Accept(':') && !c.Digits(2, 2, os))) {
            return ConversionError(text, "a date-time");
        }
        // The sign applies to the whole sum, so "-03:30" gives -12600.
        offset = (oh * 3600 + om * 60 + os) * (east ? 1 : -1);
    }
    if (!c.AtEnd()) {
        return ConversionError(text, "a date-time");
    }
    const std::int64_t days =
        datetime::DaysFromCivil(t.year, static_cast<int>(t.month), static_cast<int>(t.day));
    // The text shows local time, so the offset is subtracted to get Unix time: 13:00:00+05:30 is
    // 46800 - 19800 = 27000 seconds into the day, or 07:30 UTC.
    const std::int64_t local = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return datetime::DateTime::FromUnix(local - offset, static_cast<std::int32_t>(nanos),
                                        static_cast<std::int32_t>(offset));
}

// libpq gives a NULL as empty text, so only an empty value needs asking whether it is NULL.
std::string_view Rows::Value(int row, int column, bool& null) const {
    // The view points into the result's memory without copying.
    const std::string_view text(PQgetvalue(result_.get(), row, column),
                                static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
    null = text.empty() && PQgetisnull(result_.get(), row, column) != 0;
    return text;
}

Error Rows::Read(int row, int column, std::int64_t& out) const {
    bool null = false;
    const std::string_view text = Value(row, column, null);
    if (null) {
        return MakeError("sql: converting NULL to int64 is unsupported");
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end test is what refuses
    // "12.5". Empty text fails through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return ConversionError(text, "int64");
    }
    out = value;
    return {};
}

Error Rows::Read(int row, int column, std::string& out) const {
    bool null = false;
    const std::string_view text = Value(row, column, null);
    if (null) {
        return MakeError("sql: converting NULL to string is unsupported");
    }
    // Copies the text, so the string stays valid after the result is released.
    out.assign(text);
    return {};
}

Error Rows::Read(int row, int column, datetime::DateTime& out) const {
    bool null = false;
    const std::string_view text = Value(row, column, null);
    if (null) {
        return MakeError("sql: converting NULL to a date-time is unsupported");
    }
    auto value = ParseTimestamp(text);
    if (!value) {
        return value.error();
    }
    out = *value;
    return {};
}

Error Rows::Read(int row, int column, bool& out) const {
    bool null = false;
    const std::string_view text = Value(row, column, null);
    if (null) {
        return MakeError("sql: converting NULL to bool is unsupported");
    }
    // PostgreSQL writes a boolean as "t" or "f"; other spellings, such as "true" or "1", are
    // refused.
    if (text != "t" && text != "f") {
        return ConversionError(text, "bool");
    }
    out = text == "t";
    return {};
}

}  // namespace talvora::pg
