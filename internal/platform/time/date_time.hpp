#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/errors/result.hpp"

namespace talvora::datetime {

// An instant with nanosecond precision plus the UTC offset (seconds east) it is expressed in.
// The offset only decides how the value is written; equality and order compare instants.
class DateTime {
  public:
    // The zero value: 0001-01-01T00:00:00 UTC.
    constexpr DateTime() = default;

    static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

    // `nanos` must lie in [0, 1e9).
    static constexpr DateTime FromUnix(std::int64_t seconds, std::int32_t nanos,
                                       std::int32_t offsetSeconds) {
        DateTime t;
        t.seconds_ = seconds;
        t.nanos_ = nanos;
        t.offset_ = offsetSeconds;
        return t;
    }

    [[nodiscard]] constexpr std::int64_t UnixSeconds() const { return seconds_; }
    [[nodiscard]] constexpr std::int32_t Nanos() const { return nanos_; }
    [[nodiscard]] constexpr std::int32_t OffsetSeconds() const { return offset_; }
    [[nodiscard]] constexpr bool IsZero() const {
        return seconds_ == kZeroUnixSeconds && nanos_ == 0;
    }
    [[nodiscard]] constexpr DateTime InOffset(std::int32_t offsetSeconds) const {
        return FromUnix(seconds_, nanos_, offsetSeconds);
    }

    friend constexpr bool operator==(const DateTime& a, const DateTime& b) {
        return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
    }
    friend constexpr std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
        if (auto c = a.seconds_ <=> b.seconds_; c != 0) {
            return c;
        }
        return a.nanos_ <=> b.nanos_;
    }

  private:
    std::int64_t seconds_ = kZeroUnixSeconds;
    std::int32_t nanos_ = 0;
    std::int32_t offset_ = 0;
};

// The service clock, carrying the machine's local offset at that instant.
DateTime Now();
// The same instant in offset zero, for code that compares instants and never writes one: it
// does not look up the local offset.
DateTime UtcNow();

// The local offset, in seconds east of UTC, at the given Unix second.
std::int32_t LocalOffsetAt(std::int64_t unixSeconds);

// Calendar fields of a value in its own offset.
struct CivilTime {
    std::int64_t year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};
CivilTime ToCivil(const DateTime& t);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);

// RFC 3339 with up to nine fractional digits, trailing zeros trimmed, "Z" for offset zero.
// Fails when the year in the value's own offset lies outside 0000..9999.
Result<std::string> FormatRFC3339(const DateTime& t);

// As FormatRFC3339 but appends; the caller guarantees the year is writable.
void AppendRFC3339(std::string& out, const DateTime& t);

// The most bytes the text of any value takes (a year of 19 digits, nine fraction digits, an
// offset of six-digit hours: 54), rounded up.
inline constexpr std::size_t kMaxTextLength = 64;

// Writes the text of AppendRFC3339 at `out`, which has room for kMaxTextLength bytes, and
// returns its end; `civil` is ToCivil(t), already worked out by the caller.
char* WriteRFC3339(char* out, const DateTime& t, const CivilTime& civil);

// The same text, with a blank in place of "T": the form date-times travel in to the database.
void AppendDatabaseText(std::string& out, const DateTime& t);

}  // namespace talvora::datetime
