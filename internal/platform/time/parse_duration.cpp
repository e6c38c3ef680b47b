/*
 * Turns text such as "1m30s" into milliseconds in one left-to-right pass. Each round measures a
 * run of digits, converts it, matches the unit behind it and adds the product to a running total.
 * Units may repeat and come in any order, so "30s1m" also gives 90000.
 */
#include "internal/platform/time/parse_duration.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "internal/platform/text/quote.hpp"

namespace talvora::datetime {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

Error Invalid(std::string_view text) {
    return MakeError("invalid duration " + text::Quote(text) +
                     ": expected whole numbers with units ms, s or m, such as 30s or 1m30s");
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
    // More digits than any duration up to a day needs in milliseconds, so no number overflows.
    constexpr std::size_t kMostDigits = 9;
    if (text.empty()) {
        return Invalid(text);
    }
    std::int64_t total = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t digits = 0;
        while (digits < rest.size() && IsDigit(rest[digits])) {
            ++digits;
        }
        if (digits == 0 || digits > kMostDigits) {
            return Invalid(text);
        }
        std::int64_t value = 0;
        static_cast<void>(std::from_chars(rest.data(), rest.data() + digits, value));
        rest.remove_prefix(digits);
        std::int64_t scale = 0;
        // "ms" has to be tried before "m": otherwise "250ms" would count as 250 minutes and then
        // fail on the leftover "s".
        if (rest.starts_with("ms")) {
            scale = 1;
            rest.remove_prefix(2);
        } else if (rest.starts_with("s")) {
            scale = 1000;
            rest.remove_prefix(1);
        } else if (rest.starts_with("m")) {
            scale = 60'000;
            rest.remove_prefix(1);
        } else {
            return Invalid(text);
        }
        total += value * scale;
        // Checked in each round, so the sum stays far inside 64 bits: at most 86400000 carried
        // over plus 999999999 * 60000.
        if (total > std::chrono::milliseconds(kLongestDuration).count()) {
            return MakeError("invalid duration " + text::Quote(text) + ": longer than 24h");
        }
    }
    return std::chrono::milliseconds(total);
}

}  // namespace talvora::datetime
