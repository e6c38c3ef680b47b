/*
 * Checks the conversion of instants to calendar fields and to text, and the local offset that the
 * current time carries. Fixed tables pin known values, then wide sweeps compare the formatters
 * with a plain printf rendering and run the day arithmetic in both directions. The later tests
 * change the process's TZ through a scoped guard, so they must not run beside other threads that
 * read the environment. The last one waits in real time for a daylight change it has set up
 * itself, and so takes a few seconds.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/time/date_time.hpp"

namespace talvora::datetime {
namespace {

// Unix time leaves out leap seconds, so a day has this length without exception.
constexpr std::int64_t kDay = 86400;

// Starts from a string that already holds text, so an append that cleared or overwrote it would be
// caught in each test that uses this helper.
std::string LogTime(const DateTime& t) {
    std::string out = "prefix:";
    AppendRFC3339(out, t);
    EXPECT_EQ(out.substr(0, 7), "prefix:") << "AppendRFC3339 must append, not overwrite";
    return out.substr(7);
}

TEST(DateTimeFormatTest, AppendRFC3339WritesTheValueInItsOwnOffset) {
    struct Case {
        std::string_view name;
        DateTime value;
        std::string_view text;
    };
    // The offset shifts the fields before they are written: instant 0 at -19800 gives 18:30 on the
    // last day of 1969. The suffix has no place for seconds, so 1234 (20 minutes 34 seconds) shows
    // in the time as 00:20:34 but in the suffix as +00:20, and such a text no longer names the
    // exact instant.
    const std::vector<Case> cases{
        {"epoch in UTC", DateTime::FromUnix(0, 0, 0), "1970-01-01T00:00:00Z"},
        {"east of UTC", DateTime::FromUnix(0, 0, 3600), "1970-01-01T01:00:00+01:00"},
        {"west of UTC crosses back a day and a year",
         DateTime::FromUnix(0, 0, -(5 * 3600 + 30 * 60)), "1969-12-31T18:30:00-05:30"},
        {"half-hour offset east", DateTime::FromUnix(1700000000, 0, 19800),
         "2023-11-15T03:43:20+05:30"},
        {"quarter-hour offset", DateTime::FromUnix(1700000000, 0, 20700),
         "2023-11-15T03:58:20+05:45"},
        {"largest offsets", DateTime::FromUnix(0, 0, 14 * 3600), "1970-01-01T14:00:00+14:00"},
        {"offset seconds are not written", DateTime::FromUnix(0, 0, 1234),
         "1970-01-01T00:20:34+00:20"},
        {"negative offset seconds are not written", DateTime::FromUnix(0, 0, -1234),
         "1969-12-31T23:39:26-00:20"},
        {"a one-minute offset", DateTime::FromUnix(0, 0, -60), "1969-12-31T23:59:00-00:01"},
        {"nine fractional digits", DateTime::FromUnix(1700000000, 123456789, 0),
         "2023-11-14T22:13:20.123456789Z"},
        {"trailing zeros trimmed", DateTime::FromUnix(1700000000, 500000000, 3600),
         "2023-11-14T23:13:20.5+01:00"},
        {"leading zeros kept", DateTime::FromUnix(1700000000, 1, -3600),
         "2023-11-14T21:13:20.000000001-01:00"},
        {"just before the epoch", DateTime::FromUnix(-1, 999999999, 0),
         "1969-12-31T23:59:59.999999999Z"},
        {"leap day in an offset",
         DateTime::FromUnix(DaysFromCivil(2024, 2, 29) * kDay - 3600, 0, 7200),
         "2024-02-29T01:00:00+02:00"},
        {"offset moves into the next year",
         DateTime::FromUnix(DaysFromCivil(2025, 1, 1) * kDay - 1, 0, 1),
         "2025-01-01T00:00:00+00:00"},
        {"the zero value", DateTime(), "0001-01-01T00:00:00Z"},
        {"last second of year 9999",
         DateTime::FromUnix(DaysFromCivil(10000, 1, 1) * kDay - 1, 0, 0), "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogTime(c.value), c.text);
    }
}

// The text spelled out field by field with printf, the plain way, for the formatter to match.
std::string ReferenceText(const DateTime& t, char separator) {
    // The fields come from ToCivil, so this reference checks the writing only; an error in the
    // fields themselves is for the ToCivil tests to find.
    const CivilTime c = ToCivil(t);
    // The sign is dropped, so year -1 is written 0001, and the width of four below is a minimum
    // that later years exceed.
    const long long year = c.year < 0 ? -c.year : c.year;
    std::array<char, 128> buf{};
    std::snprintf(buf.data(), buf.size(), "%04lld-%02d-%02d%c%02d:%02d:%02d", year, c.month, c.day,
                  separator, c.hour, c.minute, c.second);
    std::string text(buf.data());
    if (t.Nanos() != 0) {
        // Padded to nine digits first, so that 500 nanoseconds becomes .000000500 and then
        // .0000005 once the zeros are trimmed.
        std::snprintf(buf.data(), buf.size(), ".%09d", static_cast<int>(t.Nanos()));
        std::string fraction(buf.data());
        // Ends before reaching the point, because a fraction that is not zero has at least one
        // other digit.
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += fraction;
    }
    const std::int32_t offset = t.OffsetSeconds();
    if (offset == 0) {
        return text + "Z";
    }
    // Dividing the absolute value cuts towards zero on both sides, while the sign is taken from
    // the offset itself: -1 gives -00:00, not Z. Hours may need three digits, as -3599999 gives
    // -999:59.
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf.data(), buf.size(), "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text + buf.data();
}

TEST(DateTimeFormatTest, TextMatchesTheFieldsForEveryKindOfValue) {
    // Instants from before year 0 to far past 9999 (whose years take more digits, and before
    // year 0 lose their sign), fractions of every length, and offsets with seconds, of many
    // hours, east and west.
    const std::vector<std::int64_t> instants{-62167219201,
                                             -62135596800,
                                             -1,
                                             0,
                                             1,
                                             951782400,
                                             1700000000,
                                             1893492000,
                                             253402300799,
                                             253402300800,
                                             32503680000000,
                                             2000000000 * std::int64_t{100}};
    // Trimming leaves none, one, two, seven, eight or nine digits from these values.
    const std::vector<std::int32_t> nanos{0, 1, 10, 500, 120000000, 999999999, 100000000};
    const std::vector<std::int32_t> offsets{0,     1,      -1,    59,    3600,   -3600,  19800,
                                            20700, -34200, 50400, 86399, -86399, 360000, -3599999};
    // All combinations are tried, 12 instants by 7 fractions by 14 offsets, because an offset can
    // carry a value over a year's end and so change the number of digits.
    for (const std::int64_t seconds : instants) {
        for (const std::int32_t fraction : nanos) {
            for (const std::int32_t offset : offsets) {
                const DateTime t = DateTime::FromUnix(seconds, fraction, offset);
                SCOPED_TRACE(std::to_string(seconds) + "." + std::to_string(fraction) + " at " +
                             std::to_string(offset));
                const std::string expected = ReferenceText(t, 'T');
                std::string appended = "x";
                AppendRFC3339(appended, t);
                EXPECT_EQ(std::string_view(appended).substr(1), expected);
                EXPECT_EQ(appended.front(), 'x');
                std::string database;
                AppendDatabaseText(database, t);
                EXPECT_EQ(database, ReferenceText(t, ' '));
                std::array<char, kMaxTextLength> room{};
                // WriteRFC3339 returns the end of what it wrote, and the string is built from that
                // range, so no terminating NUL is counted on. The caller must supply the room,
                // here kMaxTextLength, and the fields that belong to the same value.
                char* end = WriteRFC3339(room.data(), t, ToCivil(t));
                EXPECT_EQ(std::string(room.data(), end), expected);
                const Result<std::string> formatted = FormatRFC3339(t);
                const std::int64_t year = ToCivil(t).year;
                // The year that counts is the one in the value's own offset. Second 253402300799
                // is still in 9999 at offset 0 and is formatted, but at offset 1 it falls in year
                // 10000 and is refused. The append and write functions above have no such limit.
                if (year >= 0 && year <= 9999) {
                    ASSERT_TRUE(formatted.ok());
                    EXPECT_EQ(*formatted, expected);
                } else {
                    EXPECT_FALSE(formatted.ok());
                }
            }
        }
    }
}

TEST(DateTimeFormatTest, DaysFromCivil) {
    struct Case {
        std::int64_t year;
        int month;
        int day;
        std::int64_t days;
    };
    // Years are counted with a year 0, so -1-12-31 is the day right before 0-01-01. From 0-01-01
    // to 0-03-01 is 60 days (-719528 to -719468), 31 and 29, which shows the leap day.
    const std::vector<Case> cases{
        {1970, 1, 1, 0},         {1969, 12, 31, -1},
        {1970, 3, 1, 59},        {2000, 2, 29, 11016},
        {2000, 3, 1, 11017},     {1900, 3, 1, -25508},  // 1900 is not a leap year
        {2024, 2, 29, 19782},    {2024, 3, 1, 19783},
        {1, 1, 1, -719162},      {0, 1, 1, -719528},  // year 0 is a leap year
        {0, 3, 1, -719468},      {-1, 12, 31, -719529},
        {9999, 12, 31, 2932896},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day));
        EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    }
}

TEST(DateTimeFormatTest, ToCivilInvertsDaysFromCivil) {
    // Every day from before year 0 to after year 9999, at the start and the end of the day, and
    // seen from an offset that moves it back one day.
    for (std::int64_t day = -720000; day <= 2933000; ++day) {
        const CivilTime start = ToCivil(DateTime::FromUnix(day * kDay, 0, 0));
        // ASSERT rather than EXPECT, since one fault could otherwise be reported for millions of
        // days.
        ASSERT_EQ(DaysFromCivil(start.year, start.month, start.day), day) << day;
        ASSERT_TRUE(start.hour == 0 && start.minute == 0 && start.second == 0) << day;
        // The round trip alone does not prove this: a day 32 could be turned back into the right
        // count too.
        ASSERT_TRUE(start.month >= 1 && start.month <= 12 && start.day >= 1 && start.day <= 31)
            << day;

        // One second before midnight must fall to 23:59:59 of the day before, also for negative
        // counts, where division that cuts towards zero would land on the wrong day.
        const CivilTime end = ToCivil(DateTime::FromUnix(day * kDay, 0, -1));
        ASSERT_EQ(DaysFromCivil(end.year, end.month, end.day), day - 1) << day;
        ASSERT_TRUE(end.hour == 23 && end.minute == 59 && end.second == 59) << day;
    }
}

TEST(DateTimeFormatTest, ToCivilFields) {
    struct Case {
        std::string_view name;
        DateTime value;
        CivilTime civil;
    };
    // Instants are floored, never rounded: second -1 is 23:59:59 of the previous day, and
    // 59.999999999 stays at second 59.
    const std::vector<Case> cases{
        {"epoch", DateTime::FromUnix(0, 0, 0), {1970, 1, 1, 0, 0, 0}},
        {"one second before", DateTime::FromUnix(-1, 0, 0), {1969, 12, 31, 23, 59, 59}},
        {"fraction does not round", DateTime::FromUnix(59, 999999999, 0), {1970, 1, 1, 0, 0, 59}},
        {"offset applied", DateTime::FromUnix(0, 0, -3600), {1969, 12, 31, 23, 0, 0}},
        {"the zero value", DateTime(), {1, 1, 1, 0, 0, 0}},
        {"a time of day", DateTime::FromUnix(1700000000, 0, 0), {2023, 11, 14, 22, 13, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CivilTime got = ToCivil(c.value);
        EXPECT_EQ(got.year, c.civil.year);
        EXPECT_EQ(got.month, c.civil.month);
        EXPECT_EQ(got.day, c.civil.day);
        EXPECT_EQ(got.hour, c.civil.hour);
        EXPECT_EQ(got.minute, c.civil.minute);
        EXPECT_EQ(got.second, c.civil.second);
    }
}

// Sets TZ for the test and restores it afterwards. POSIX TZ rules need no zone files.
class ScopedTimeZone {
  public:
    // The old value is copied because the pointer from getenv may not outlive the setenv that
    // follows. tzset then makes the C library take up the new rule.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Neither copied nor moved, since a second object would restore TZ a second time, perhaps over
    // a newer setting.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    ScopedTimeZone(ScopedTimeZone&&) = delete;
    ScopedTimeZone& operator=(ScopedTimeZone&&) = delete;
    // A TZ that was not set is removed again rather than set to an empty text, which the C library
    // treats differently from no TZ.
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // Holds nullopt when TZ was not set at all, which the destructor must tell from an empty
    // value.
    std::optional<std::string> previous_;
};

TEST(DateTimeFormatTest, LocalOffsetFollowsTheTimeZoneRules) {
    struct Case {
        const char* zone;
        std::int64_t unixSeconds;
        std::int32_t offset;
    };
    const std::int64_t winter = DaysFromCivil(2024, 1, 15) * kDay;
    const std::int64_t summer = DaysFromCivil(2024, 7, 15) * kDay;
    // US rules of 2024: daylight time from 2024-03-10 07:00 UTC.
    const std::int64_t dstStart = DaysFromCivil(2024, 3, 10) * kDay + 7 * 3600;
    // POSIX zone texts count hours west of UTC as positive, so IST-5:30 lies east and gives
    // +19800, and EST5 gives -18000. The change comes at 02:00 standard time, 07:00 UTC, and the
    // last two rows pin it to the exact second.
    const std::vector<Case> cases{
        {"UTC0", summer, 0},
        {"IST-5:30", winter, 19800},
        {"NPT-5:45", summer, 20700},
        {"EST5EDT,M3.2.0,M11.1.0", winter, -18000},
        {"EST5EDT,M3.2.0,M11.1.0", summer, -14400},
        {"EST5EDT,M3.2.0,M11.1.0", dstStart - 1, -18000},
        {"EST5EDT,M3.2.0,M11.1.0", dstStart, -14400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.unixSeconds));
        // Lives for one turn of the loop, so TZ is restored before the next case sets its own.
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(LocalOffsetAt(c.unixSeconds), c.offset);
    }
}

TEST(DateTimeFormatTest, NowCarriesTheLocalOffsetIntoTheLogTime) {
    struct Case {
        const char* zone;
        std::int32_t offset;
        std::string_view suffix;
    };
    const std::vector<Case> cases{
        {"UTC0", 0, "Z"},
        {"IST-5:30", 19800, "+05:30"},
        {"HST10", -36000, "-10:00"},
    };
    static const std::regex kLogTime(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ScopedTimeZone zone(c.zone);
        const DateTime now = Now();
        EXPECT_EQ(now.OffsetSeconds(), c.offset);
        const std::string text = LogTime(now);
        EXPECT_TRUE(std::regex_match(text, kLogTime)) << text;
        EXPECT_TRUE(text.ends_with(c.suffix)) << text;
        // The written local time names the same instant as the value.
        const CivilTime local = ToCivil(now);
        EXPECT_EQ((DaysFromCivil(local.year, local.month, local.day) * kDay + local.hour * 3600 +
                   local.minute * 60 + local.second) -
                      c.offset,
                  now.UnixSeconds());
    }
}

// Now() keeps the offset of the current second per thread: a daylight-saving change must show
// from its very second on, and a zone set while the process runs at once.
TEST(DateTimeFormatTest, NowFollowsADaylightChangeFromItsSecond) {
    // A zone at offset zero whose daylight time (one hour east) begins two seconds from now
    // (POSIX rule: zero-based day of the year and time of day, in standard time).
    const std::int64_t change = UtcNow().UnixSeconds() + 2;
    // Standard time in the zone is UTC, so these UTC fields can go into the rule as they are.
    const CivilTime at = ToCivil(DateTime::FromUnix(change, 0, 0));
    // Whole days since the epoch less those up to 1 January give a zero-based day: 1 February is
    // 31.
    const std::int64_t yearDay = change / kDay - DaysFromCivil(at.year, 1, 1);
    std::array<char, 96> zone{};
    // Daylight time needs an end as well; it is put 180 days on, wrapped into 0 to 364 so that the
    // day number stays valid.
    std::snprintf(zone.data(), zone.size(), "AAA0BBB-1,%lld/%02d:%02d:%02d,%lld",
                  static_cast<long long>(yearDay), at.hour, at.minute, at.second,
                  static_cast<long long>((yearDay + 180) % 365));
    SCOPED_TRACE(zone.data());
    // Must come before the zone is set, so that this thread already holds an offset for the
    // current second under the old zone.
    const DateTime before = Now();  // in the zone the test started in
    const ScopedTimeZone scoped(zone.data());
    // Proves that the rule was understood as meant, before Now() is judged by it.
    ASSERT_EQ(LocalOffsetAt(change - 1), 0);
    ASSERT_EQ(LocalOffsetAt(change), 3600);
    // Only within the same second could an offset kept from the old zone still be used; once the
    // second has passed, there is nothing to check here.
    if (Now().UnixSeconds() == before.UnixSeconds()) {
        EXPECT_EQ(Now().OffsetSeconds(), LocalOffsetAt(before.UnixSeconds()));
    }
    bool sawStandard = false;
    bool sawDaylight = false;
    // Runs on through the whole second of the change, so the first moments of daylight time are
    // sampled too.
    for (DateTime now = Now(); now.UnixSeconds() <= change; now = Now()) {
        ASSERT_EQ(now.OffsetSeconds(), now.UnixSeconds() < change ? 0 : 3600)
            << now.UnixSeconds() - change;
        (now.UnixSeconds() < change ? sawStandard : sawDaylight) = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Without these two flags, a loop held up past the change would pass having checked one side
    // or nothing.
    EXPECT_TRUE(sawStandard);
    EXPECT_TRUE(sawDaylight);
    EXPECT_EQ(Now().OffsetSeconds(), 3600);
}

}  // namespace
}  // namespace talvora::datetime
