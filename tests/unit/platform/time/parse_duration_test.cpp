/*
 * Feeds ParseDuration accepted and refused texts from one table, where an empty optional marks a
 * refusal. Accepted texts are whole numbers with ms, s or m, and joined parts add up. Refusals are
 * matched by the start of their message.
 */
#include "internal/platform/time/parse_duration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace talvora::datetime {
namespace {

using std::chrono::milliseconds;

TEST(ParseDurationTest, ReadsWholeNumbersWithMillisecondSecondAndMinuteUnits) {
    struct Case {
        std::string_view text;
        std::optional<milliseconds> expected;  // none: refused
    };
    // "1m30s" is 60'000 + 30'000 = 90'000 ms. The limit lies at a day: 1440m is 86'400'000 ms and
    // passes, while 1441m is refused.
    constexpr auto kCases = std::to_array<Case>({
        {"30s", milliseconds(30'000)},
        {"0s", milliseconds(0)},
        {"250ms", milliseconds(250)},
        {"2m", milliseconds(120'000)},
        {"1m30s", milliseconds(90'000)},
        {"1s500ms", milliseconds(1'500)},
        {"007s", milliseconds(7'000)},
        {"1440m", milliseconds(86'400'000)},
        {"1441m", std::nullopt},
        {"9999999999s", std::nullopt},
        {"", std::nullopt},
        {"30", std::nullopt},
        {"s", std::nullopt},
        {"30h", std::nullopt},
        {"30us", std::nullopt},
        {"30S", std::nullopt},
        {"1.5s", std::nullopt},
        {"-1s", std::nullopt},
        {"+1s", std::nullopt},
        {" 1s", std::nullopt},
        {"1s ", std::nullopt},
        {"1 s", std::nullopt},
        {"1sx", std::nullopt},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseDuration(c.text);
        if (c.expected) {
            // ASSERT stops here on a refusal, since the next line dereferences the result. The
            // streamed error() is evaluated just when the check fails.
            ASSERT_TRUE(parsed.ok()) << parsed.error().message();
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            ASSERT_FALSE(parsed.ok()) << parsed->count();
            EXPECT_TRUE(parsed.error().message().starts_with("invalid duration "))
                << parsed.error().message();
        }
    }
}

}  // namespace
}  // namespace talvora::datetime
