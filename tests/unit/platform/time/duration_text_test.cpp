/*
 * Runs a table of nanosecond counts through DurationText and compares the exact text. Under a
 * second one unit carries the value and a fraction without trailing zeros; from a minute up the
 * smaller units stay even when zero, so 3600s gives "1h0m0s". A negative value is the text of its
 * size behind a minus sign.
 */
#include "internal/platform/time/duration_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace talvora::datetime {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(DurationTextTest, WritesShortText) {
    struct Case {
        nanoseconds duration;
        std::string_view text;
    };
    // The last two rows are the ends of int64. The minimum has no positive counterpart in 64 bits,
    // so its text must end in 808 where the maximum ends in 807.
    const std::vector<Case> cases{
        {0ns, "0s"},
        {1ns, "1ns"},
        {850ns, "850ns"},
        {999ns, "999ns"},
        {1000ns, "1\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {12500ns, "12.5\u00b5s"},
        {999999ns, "999.999\u00b5s"},
        {1ms, "1ms"},
        {1503219ns, "1.503219ms"},
        {1000001ns, "1.000001ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1000000001ns, "1.000000001s"},
        {2500ms, "2.5s"},
        {59999999999ns, "59.999999999s"},
        {60s, "1m0s"},
        {60250ms, "1m0.25s"},
        {3599s, "59m59s"},
        {3600s, "1h0m0s"},
        {1h + 2min + 3s, "1h2m3s"},
        {100h, "100h0m0s"},
        {-850ns, "-850ns"},
        {-1500ms, "-1.5s"},
        {-(1h + 1ns), "-1h0m0.000000001s"},
        {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration.count());
        EXPECT_EQ(DurationText(c.duration), c.text);
    }
}

}  // namespace
}  // namespace talvora::datetime
