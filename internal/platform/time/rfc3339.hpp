#pragma once

#include <string_view>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::datetime {

// Reads an RFC 3339 date-time such as "2030-01-01T10:00:00.25+01:00". The value keeps the
// offset written ("Z" is zero) and stands for the wall time minus that offset.
//
// Beyond the strict form, three habits of real clients are tolerated: an hour of day written
// with one digit, "," before the fraction, and an offset hour of 24 or minute of 60. Fraction
// digits after the ninth are dropped, not rounded. Lower-case "t" or "z", missing seconds,
// dates that do not exist and anything left over are refused.
[[nodiscard]] Result<DateTime> ParseRFC3339(std::string_view text);

}  // namespace talvora::datetime
