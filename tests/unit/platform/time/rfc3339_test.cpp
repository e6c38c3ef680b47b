/*
 * Pins how RFC 3339 text turns into a DateTime and back. ParseRFC3339 yields an instant,
 * nanoseconds and an offset; FormatRFC3339 writes them in one canonical form, so several accepted
 * spellings end in the same text. The parse table checks both directions in one pass, and separate
 * tables hold refused texts and values that cannot be written. The last tests show that the offset
 * shapes the text but plays no part in equality or in the zero check.
 */
#include "internal/platform/time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/platform/time/date_time.hpp"

namespace talvora::datetime {
namespace {

// The instant most rows share. Rows with another clock time or offset are written as a distance
// from it, so their arithmetic can be read off.
constexpr std::int64_t k2030Jan1At10Utc = 1893492000;

TEST(Rfc3339ParseTest, ReadsInstantOffsetAndCanonicalText) {
    struct Case {
        std::string_view text;
        std::int64_t unixSeconds;
        // Counts forward from unixSeconds even before the epoch: 1969-12-31T23:59:59.5Z is -1
        // second plus 500'000'000 ns, not 0 minus a half.
        std::int32_t nanos;
        std::int32_t offset;
        std::string_view written;  // what FormatRFC3339 makes of the value
    };
    // The instant is the written clock time minus the offset: 04:30 at -05:30 is 10:00 UTC. Digits
    // past the ninth are cut, not rounded, so .9999999999 stays within the same second. An
    // offset's minutes may reach 60 and carry over: +05:60 is 6 * 3600 = 21600 and is written
    // +06:00. The year limit applies to the written date, not the UTC one:
    // 9999-12-31T23:00:00-02:00 is already in year 10000 in UTC, yet it is read and written back.
    constexpr auto kCases = std::to_array<Case>({
        {"2030-01-01T10:00:00Z", k2030Jan1At10Utc, 0, 0, "2030-01-01T10:00:00Z"},
        {"2030-01-01T10:00:00+00:00", k2030Jan1At10Utc, 0, 0, "2030-01-01T10:00:00Z"},
        {"2030-01-01T10:00:00-00:00", k2030Jan1At10Utc, 0, 0, "2030-01-01T10:00:00Z"},
        {"2030-01-01T11:00:00+01:00", k2030Jan1At10Utc, 0, 3600, "2030-01-01T11:00:00+01:00"},
        {"2030-01-01T04:30:00-05:30", k2030Jan1At10Utc, 0, -19800, "2030-01-01T04:30:00-05:30"},
        {"2030-01-01T10:00:00.5Z", k2030Jan1At10Utc, 500'000'000, 0, "2030-01-01T10:00:00.5Z"},
        {"2030-01-01T10:00:00.000000001Z", k2030Jan1At10Utc, 1, 0,
         "2030-01-01T10:00:00.000000001Z"},
        {"2030-01-01T10:00:00.120Z", k2030Jan1At10Utc, 120'000'000, 0, "2030-01-01T10:00:00.12Z"},
        {"2030-01-01T10:00:00.000Z", k2030Jan1At10Utc, 0, 0, "2030-01-01T10:00:00Z"},
        {"2030-01-01T10:00:00.9999999999Z", k2030Jan1At10Utc, 999'999'999, 0,
         "2030-01-01T10:00:00.999999999Z"},
        {"2030-01-01T10:00:00.1234567898765Z", k2030Jan1At10Utc, 123'456'789, 0,
         "2030-01-01T10:00:00.123456789Z"},
        {"2030-01-01T10:00:00,25Z", k2030Jan1At10Utc, 250'000'000, 0, "2030-01-01T10:00:00.25Z"},
        {"2030-01-01T9:00:00Z", k2030Jan1At10Utc - 3600, 0, 0, "2030-01-01T09:00:00Z"},
        {"2030-01-01T0:00:00+01:00", k2030Jan1At10Utc - 11 * 3600, 0, 3600,
         "2030-01-01T00:00:00+01:00"},
        {"2030-01-02T10:00:00+24:00", k2030Jan1At10Utc, 0, 86400, "2030-01-02T10:00:00+24:00"},
        {"2030-01-01T10:00:00-24:00", k2030Jan1At10Utc + 86400, 0, -86400,
         "2030-01-01T10:00:00-24:00"},
        {"2030-01-02T10:00:00+23:60", k2030Jan1At10Utc, 0, 86400, "2030-01-02T10:00:00+24:00"},
        {"2030-01-01T10:00:00+05:60", k2030Jan1At10Utc - 6 * 3600, 0, 21600,
         "2030-01-01T10:00:00+06:00"},
        {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
        {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
        {"0000-02-29T00:00:00Z", -62162121600, 0, 0, "0000-02-29T00:00:00Z"},
        {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
        {"0000-01-01T00:30:00+01:00", -62167219200 - 1800, 0, 3600, "0000-01-01T00:30:00+01:00"},
        {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:00:00-02:00", 253402304400, 0, -7200, "9999-12-31T23:00:00-02:00"},
        {"1969-12-31T23:59:59.5Z", -1, 500'000'000, 0, "1969-12-31T23:59:59.5Z"},
        {"0001-01-01T00:00:00Z", DateTime::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const Result<DateTime> parsed = ParseRFC3339(c.text);
        // Must come before the dereferences below, as a refused text leaves no DateTime to look
        // at.
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->UnixSeconds(), c.unixSeconds);
        EXPECT_EQ(parsed->Nanos(), c.nanos);
        EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
        // Formats the parsed value rather than a fresh one, so an offset or fraction lost in
        // parsing would show up in the text too.
        const Result<std::string> written = FormatRFC3339(*parsed);
        ASSERT_TRUE(written.ok()) << written.error().message();
        EXPECT_EQ(*written, c.written);
    }
}

TEST(Rfc3339ParseTest, RefusesTextsOutsideTheForm) {
    // Several rows sit just past a limit the accepting test reaches: +25:00 against +24:00, +01:61
    // against +23:60, and 1900-02-29 against 2000-02-29, since a century is a leap year only when
    // divisible by 400. The hour may have one digit, but the other fields may not. The last two
    // rows put non-ASCII bytes where digits belong: a single high byte as the hour, and a
    // full-width digit in the year.
    constexpr auto kTexts = std::to_array<std::string_view>({
        "",
        "2030-01-01",
        "2030-01-01T",
        "2030-01-01T10:00:00",
        "2030-01-01T10:00Z",
        "2030-01-01T10Z",
        "2030-01-01t10:00:00Z",
        "2030-01-01T10:00:00z",
        "2030-01-01 10:00:00Z",
        "2030-01-01T10:00:00Z ",
        " 2030-01-01T10:00:00Z",
        "2030-01-01T10:00:00Zx",
        "2030-01-01T10:00:00+01:00Z",
        "2030-02-30T10:00:00Z",
        "2030-02-29T10:00:00Z",
        "1900-02-29T10:00:00Z",
        "2030-04-31T10:00:00Z",
        "2030-01-32T10:00:00Z",
        "2030-00-01T10:00:00Z",
        "2030-13-01T10:00:00Z",
        "2030-01-00T10:00:00Z",
        "2030-1-01T10:00:00Z",
        "2030-01-1T10:00:00Z",
        "203-01-01T10:00:00Z",
        "10000-01-01T10:00:00Z",
        "-2030-01-01T10:00:00Z",
        "+2030-01-01T10:00:00Z",
        "2030/01/01T10:00:00Z",
        "2030-01-01T24:00:00Z",
        "2030-01-01T010:00:00Z",
        "2030-01-01T10:60:00Z",
        "2030-01-01T10:0:00Z",
        "2030-01-01T10:00:60Z",
        "2030-01-01T10:00:0Z",
        "2030-01-01T10:00:00.Z",
        "2030-01-01T10:00:00,Z",
        "2030-01-01T10:00:00.5",
        "2030-01-01T10:00:00.5.5Z",
        "2030-01-01T10:00:00.-5Z",
        "2030-01-01T10:00:00+01",
        "2030-01-01T10:00:00+0100",
        "2030-01-01T10:00:00+1:00",
        "2030-01-01T10:00:00+01:0",
        "2030-01-01T10:00:00+25:00",
        "2030-01-01T10:00:00+01:61",
        "2030-01-01T10:00:00 +01:00",
        "2030-01-01T10:00:00UTC",
        "2030-01-01T\xd9:00:00Z",
        "２030-01-01T10:00:00Z",
    });
    for (const std::string_view text : kTexts) {
        SCOPED_TRACE(text);
        const Result<DateTime> parsed = ParseRFC3339(text);
        ASSERT_FALSE(parsed.ok());
        // The wording is left open here; a refusal just has to say something.
        EXPECT_FALSE(parsed.error().message().empty());
    }
}

TEST(Rfc3339FormatTest, WritesOwnOffsetAndTrimmedFraction) {
    struct Case {
        std::string_view name;
        DateTime value;
        std::string_view text;  // empty when writing must fail
    };
    // The local time is the instant plus the offset, so 10:00 UTC at -09:45 is 00:15. A fraction
    // is padded to nine digits before its end is trimmed: 1'020'300 ns is 001020300, written
    // .0010203. The year is judged after the offset is applied: 253402300799 is the last second of
    // 9999 in UTC, but one hour east it falls in year 10000 and cannot be written.
    const auto kCases = std::to_array<Case>({
        {"zero value", DateTime{}, "0001-01-01T00:00:00Z"},
        {"utc", DateTime::FromUnix(k2030Jan1At10Utc, 0, 0), "2030-01-01T10:00:00Z"},
        {"east offset", DateTime::FromUnix(k2030Jan1At10Utc, 0, 3600), "2030-01-01T11:00:00+01:00"},
        {"west offset with minutes", DateTime::FromUnix(k2030Jan1At10Utc, 0, -(9 * 3600 + 45 * 60)),
         "2030-01-01T00:15:00-09:45"},
        {"offset crossing the date", DateTime::FromUnix(k2030Jan1At10Utc, 0, -11 * 3600),
         "2029-12-31T23:00:00-11:00"},
        {"fraction trimmed", DateTime::FromUnix(k2030Jan1At10Utc, 100'000'000, 0),
         "2030-01-01T10:00:00.1Z"},
        {"fraction with inner zeros", DateTime::FromUnix(k2030Jan1At10Utc, 1'020'300, 0),
         "2030-01-01T10:00:00.0010203Z"},
        {"before the epoch", DateTime::FromUnix(-1, 999'999'999, 0),
         "1969-12-31T23:59:59.999999999Z"},
        {"year 10000", DateTime::FromUnix(253402300800, 0, 0), ""},
        {"year 10000 only in its own offset", DateTime::FromUnix(253402300799, 0, 3600), ""},
        {"year -1", DateTime::FromUnix(-62167219201, 0, 0), ""},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> written = FormatRFC3339(c.value);
        // An empty text stands for an expected failure, so the row ends here and never reaches the
        // dereference below.
        if (c.text.empty()) {
            EXPECT_FALSE(written.ok());
            continue;
        }
        ASSERT_TRUE(written.ok()) << written.error().message();
        EXPECT_EQ(*written, c.text);
    }
}

TEST(Rfc3339Test, OffsetsChangeTheTextButNotTheInstant) {
    const Result<DateTime> east = ParseRFC3339("2030-01-01T10:00:00+01:00");
    const Result<DateTime> utc = ParseRFC3339("2030-01-01T09:00:00Z");
    ASSERT_TRUE(east.ok());
    ASSERT_TRUE(utc.ok());
    // Equality compares instants: the offsets are 3600 and 0, yet both values are 09:00 UTC. The
    // two texts below still differ, so each value keeps its own offset.
    EXPECT_EQ(*east, *utc);
    EXPECT_EQ(FormatRFC3339(*east).value(), "2030-01-01T10:00:00+01:00");
    EXPECT_EQ(FormatRFC3339(*utc).value(), "2030-01-01T09:00:00Z");
}

TEST(Rfc3339Test, ZeroIsTheFirstInstantOfYearOneInAnyOffset) {
    struct Case {
        std::string_view text;
        bool zero;
    };
    // 01:00 at +01:00 is midnight UTC and thus zero, whereas 00:00 at +01:00 is an hour earlier,
    // still in year 0 in UTC. A single nanosecond past midnight is enough to stop being zero.
    constexpr auto kCases = std::to_array<Case>({
        {"0001-01-01T00:00:00Z", true},
        {"0001-01-01T00:00:00+00:00", true},
        {"0001-01-01T01:00:00+01:00", true},
        {"0001-01-01T00:00:00+01:00", false},
        {"0001-01-01T00:00:00.000000001Z", false},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const Result<DateTime> parsed = ParseRFC3339(c.text);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->IsZero(), c.zero);
    }
    EXPECT_TRUE(DateTime{}.IsZero());
}

}  // namespace
}  // namespace talvora::datetime
