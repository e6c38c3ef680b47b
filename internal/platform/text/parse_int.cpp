/*
 * Converts decimal text to int64 in three steps: strip one sign, check the syntax, then parse the
 * magnitude and compare it with the limit for that sign.
 */
#include "internal/platform/text/parse_int.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "internal/platform/text/quote.hpp"

namespace talvora::text {

Result<std::int64_t> ParseInt64(std::string_view text) {
    const auto failure = [text](std::string_view why) {
        return MakeError("strconv.ParseInt: parsing " + text::Quote(text) + ": " +
                         std::string(why));
    };
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // Checking the digits first leaves overflow as the only way from_chars can fail, so the two
    // messages stay distinct. "+-5" still holds a "-" here and is invalid syntax.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return failure("invalid syntax");
    }
    // Parse the magnitude unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (ec != std::errc{} || end != digits.data() + digits.size() || magnitude > limit) {
        return failure("value out of range");
    }
    if (negative) {
        // 2^63 has no positive int64 to negate, so it is mapped directly.
        return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN
                                                     : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace talvora::text
