/*
 * Parses date-time text into an instant and the offset it was written in. One cursor moves through
 * the date, "T", the clock and the offset in that order, while the readers fill a shared wall-time
 * record. The first part that does not fit ends the parse with an error naming it. The wall time
 * is then counted in seconds since 1970 as if it were UTC, and the offset is taken off.
 */
#include "internal/platform/time/rfc3339.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace talvora::datetime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kFractionDigits = 9;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// 2024 and 2000 are leap years, 2023 and 1900 are not; year 0, which the parser accepts, counts as
// one.
bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year)) {
        return 29;
    }
    // `month` must be in 1..12, which ReadDate has checked before it calls; at() throws for
    // anything else.
    return kDays.at(static_cast<std::size_t>(month - 1));
}

// A left-to-right reader over the text; every step either consumes what it expects or fails
// without consuming, so the caller only has to check the outcome.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool AtEnd() const { return pos_ == text_.size(); }

    [[nodiscard]] bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    bool Take(char c) {
        if (!Peek(c)) {
            return false;
        }
        ++pos_;
        return true;
    }

    // Exactly `width` decimal digits whose value lies in [low, high].
    std::optional<int> Number(std::size_t width, int low, int high) {
        // pos_ never passes the end of the text, so this unsigned subtraction cannot wrap.
        if (text_.size() - pos_ < width) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = text_[pos_ + i];
            if (!IsDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        if (value < low || value > high) {
            return std::nullopt;
        }
        pos_ += width;
        return value;
    }

    // The hour of day: two digits, or a single digit when a ":" follows it directly.
    std::optional<int> Hour() {
        // "9:05" is read as one digit and "09:05" as two. A lone digit followed by anything else
        // is still read at width two and fails.
        const bool oneDigit =
            text_.size() - pos_ >= 2 && IsDigit(text_[pos_]) && text_[pos_ + 1] == ':';
        return Number(oneDigit ? 1 : 2, 0, 23);
    }

    // One or more digits, as nanoseconds; digits beyond the ninth are read and dropped.
    std::optional<std::int32_t> Fraction() {
        std::int32_t nanos = 0;
        int digits = 0;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) {
            // Stopping at nine digits keeps the value at or below 999999999, which fits 32 bits
            // however long the fraction is.
            if (digits < kFractionDigits) {
                nanos = nanos * 10 + (text_[pos_] - '0');
                ++digits;
            }
            ++pos_;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // Scales a short fraction up to nanoseconds: ".25" arrives as 25 with two digits and is
        // multiplied by ten seven times, giving 250000000.
        for (; digits < kFractionDigits; ++digits) {
            nanos *= 10;
        }
        return nanos;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct WallTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t nanos = 0;

    // Lies in 0..86399 for a clock accepted by ReadClock, which refuses second 60.
    [[nodiscard]] std::int64_t SecondOfDay() const {
        return std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
    }
};

Error Malformed(std::string_view what) {
    return MakeError("date-time: malformed " + std::string(what));
}

Error ReadDate(Cursor& in, WallTime& t) {
    const auto year = in.Number(4, 0, 9999);
    if (!year || !in.Take('-')) {
        return Malformed("year");
    }
    const auto month = in.Number(2, 1, 12);
    if (!month || !in.Take('-')) {
        return Malformed("month");
    }
    const auto day = in.Number(2, 1, 31);
    if (!day) {
        return Malformed("day");
    }
    // The range check above cannot know the month's length: 2023-02-29 passes it and is refused
    // here, while 2024-02-29 is accepted.
    if (*day > DaysInMonth(*year, *month)) {
        return MakeError("date-time: day out of range for its month");
    }
    t.year = *year;
    t.month = *month;
    t.day = *day;
    return {};
}

Error ReadClock(Cursor& in, WallTime& t) {
    const auto hour = in.Hour();
    if (!hour || !in.Take(':')) {
        return Malformed("hour");
    }
    const auto minute = in.Number(2, 0, 59);
    if (!minute || !in.Take(':')) {
        return Malformed("minute");
    }
    const auto second = in.Number(2, 0, 59);
    if (!second) {
        return Malformed("second");
    }
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    // Take moves past the separator, so digits must follow: "10:00:00." fails. Without a separator
    // the nanoseconds stay zero.
    if (in.Take('.') || in.Take(',')) {
        const auto nanos = in.Fraction();
        if (!nanos) {
            return Malformed("fraction");
        }
        t.nanos = *nanos;
    }
    return {};
}

// Seconds east of UTC. Offsets of 24 hours or 60 minutes are let through: they are nonsense
// but some writers produce them, and the instant they describe is still well defined.
Result<std::int32_t> ReadOffset(Cursor& in) {
    if (in.Take('Z')) {
        return 0;
    }
    int sign = 0;
    if (in.Take('+')) {
        sign = 1;
    } else if (in.Take('-')) {
        sign = -1;
    } else {
        return Malformed("time zone");
    }
    const auto hours = in.Number(2, 0, 24);
    if (!hours || !in.Take(':')) {
        return Malformed("time zone hour");
    }
    const auto minutes = in.Number(2, 0, 60);
    if (!minutes) {
        return Malformed("time zone minute");
    }
    // The sign covers hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600. The
    // widest accepted offset, 24:60, is 90000 seconds.
    return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace

Result<DateTime> ParseRFC3339(std::string_view text) {
    Cursor in(text);
    WallTime t;
    if (Error e = ReadDate(in, t); e.failed()) {
        return e;
    }
    if (!in.Take('T')) {
        return Malformed("date and time separator");
    }
    if (Error e = ReadClock(in, t); e.failed()) {
        return e;
    }
    const Result<std::int32_t> offset = ReadOffset(in);
    if (!offset) {
        return offset.error();
    }
    if (!in.AtEnd()) {
        return MakeError("date-time: unexpected text after the time zone");
    }
    // For 1970-01-01T10:00:00+01:00 the day count is 0 and the wall time 36000, so the instant is
    // 36000 - 3600 = 32400. Offsets are whole seconds, so the nanoseconds carry over unchanged.
    const std::int64_t wall =
        DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.SecondOfDay();
    return DateTime::FromUnix(wall - *offset, t.nanos, *offset);
}

}  // namespace talvora::datetime
