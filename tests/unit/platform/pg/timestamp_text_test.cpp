// The database's text of timestamps, and reading result rows into values, without a server:
// the results are made the way libpq makes them.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/pg/rows.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::pg {
namespace {

using datetime::DateTime;

// The offset tells how a value is written and does not move the instant: "05:00:00-03" in the
// table is the same second as "08:00:00+00", with offset -10800.
DateTime At(std::int64_t seconds, std::int32_t nanos, std::int32_t offset) {
    return DateTime::FromUnix(seconds, nanos, offset);
}

constexpr std::int64_t k2031Jan6At8 = 1925452800;  // 2031-01-06 08:00:00 UTC

TEST(TimestampTextTest, ReadsEveryFormTheServerWrites) {
    struct Case {
        std::string_view text;
        DateTime value;  // the instant and the offset it was written in
    };
    // The instant is the written time less its offset: 08:19:32 less 19 minutes 32 seconds (1172)
    // is 08:00:00 UTC. A text with no zone reads as offset zero. 24:00:00 is the next midnight, 16
    // hours after 08:00, and 07:59:60 rolls over into 08:00:00. Before the epoch the fraction
    // still counts forward, from second -1.
    const std::vector<Case> cases{
        {"2031-01-06 08:00:00+00", At(k2031Jan6At8, 0, 0)},
        {"2031-01-06 08:00:00", At(k2031Jan6At8, 0, 0)},
        {"2031-01-06 05:00:00-03", At(k2031Jan6At8, 0, -10800)},
        {"2031-01-06 13:30:00+05:30", At(k2031Jan6At8, 0, 19800)},
        {"2031-01-06 08:19:32+00:19:32", At(k2031Jan6At8, 0, 1172)},
        {"2031-01-06 08:00:00.5+00", At(k2031Jan6At8, 500000000, 0)},
        {"2031-01-06 08:00:00.123456-00", At(k2031Jan6At8, 123456000, 0)},
        {"2031-01-06 08:00:00.123456789", At(k2031Jan6At8, 123456789, 0)},
        {"0001-01-01 00:00:00+00", DateTime()},
        {"1969-12-31 23:59:59.999999+00", At(-1, 999999000, 0)},
        {"2031-01-06 24:00:00+00", At(k2031Jan6At8 + 16 * 3600, 0, 0)},
        {"2031-01-06 07:59:60+00", At(k2031Jan6At8, 0, 0)},
        {"12345-01-01 00:00:00+00", At(327403382400, 0, 0)},
        {"275760-09-13 00:00:00", At(8640000000000, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<DateTime> read = ParseTimestamp(c.text);
        ASSERT_TRUE(read.ok()) << read.error().message();
        // Compared part by part, so a wrong offset shows even where the instant is right.
        EXPECT_EQ(read->UnixSeconds(), c.value.UnixSeconds());
        EXPECT_EQ(read->Nanos(), c.value.Nanos());
        EXPECT_EQ(read->OffsetSeconds(), c.value.OffsetSeconds());
    }
}

TEST(TimestampTextTest, RefusesTextsOutsideTheForm) {
    // Hour 25 and second 61 fail though 24:00:00 and second 60 are read, and a three-digit year
    // fails though five digits are read. The whole text must be used up: a trailing newline or "
    // BC" is an error, not ignored.
    const std::vector<std::string_view> texts{
        "",
        "2031-01-06",
        "2031-01-06 08:00",
        "2031-01-06 08:00:0",
        "2031-01-06T08:00:00+00",
        "2031-01-06 08:00:00 +00",
        "2031-01-06 08:00:00+0",
        "2031-01-06 08:00:00+00:",
        "2031-01-06 08:00:00.",
        "2031-01-06 08:00:00.5x",
        "2031-01-06 08:00:001",
        "2031-1-06 08:00:00",
        "231-01-06 08:00:00",
        "2031-13-06 08:00:00",
        "2031-00-06 08:00:00",
        "2031-01-32 08:00:00",
        "2031-01-00 08:00:00",
        "2031-01-06 25:00:00",
        "2031-01-06 08:60:00",
        "2031-01-06 08:00:61",
        "0044-03-15 12:00:00 BC",
        "0044-03-15 12:00:00+00 BC",
        "infinity",
        "-infinity",
        "2031-01-06 08:00:00+00\n",
        "2031\xd9\xa0-01-06 08:00:00",
    };
    for (const std::string_view text : texts) {
        SCOPED_TRACE(text);
        const Result<DateTime> read = ParseTimestamp(text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message().rfind("sql: converting column value \"", 0), 0U)
            << read.error().message();
    }
}

// A result of text columns as libpq builds one from the server's answer; nullopt is NULL.
ResultPtr MakeResult(const std::vector<std::vector<std::optional<std::string>>>& rows) {
    ResultPtr result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
    // The first row sets the width for all; a shorter later row would be read past its end in the
    // loop below.
    const std::size_t width = rows.empty() ? 0 : rows.front().size();
    // Sized before any name is pointed at: a vector that grows moves its strings.
    std::vector<std::string> names(width);
    std::vector<PGresAttDesc> columns(width);
    for (std::size_t i = 0; i < width; ++i) {
        names[i] = std::string(1, 'c').append(std::to_string(i));
        columns[i].name = names[i].data();
        columns[i].typlen = -1;
        columns[i].atttypmod = -1;
    }
    // libpq copies the descriptors and their names into the result, so both vectors may go when
    // this function returns.
    EXPECT_EQ(PQsetResultAttrs(result.get(), static_cast<int>(width), columns.data()), 1);
    // PQsetvalue adds a row when the row number equals the current count and refuses a higher one,
    // so rows must be filled in ascending order.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < width; ++c) {
            std::optional<std::string> value = rows[r][c];
            // NULL goes in as a null pointer with length -1, while an empty string keeps a pointer
            // and length 0, so the two stay distinct.
            char* text = value ? value->data() : nullptr;
            const int length = value ? static_cast<int>(value->size()) : -1;
            EXPECT_EQ(
                PQsetvalue(result.get(), static_cast<int>(r), static_cast<int>(c), text, length),
                1);
        }
    }
    return result;
}

TEST(RowsTest, ReadsColumnsIntoTheirDestinations) {
    const Rows rows(MakeResult({
        {"42", "", "2031-01-06 08:00:00+00", "t"},
        {"-9223372036854775808", "Ana \xc3\xa9", "12345-01-01 00:00:00.25-03", "f"},
    }));
    ASSERT_EQ(rows.Count(), 2);
    std::int64_t id = 0;
    std::string text = "before";
    DateTime when;
    bool flag = false;

    ASSERT_TRUE(rows.Scan(0, id, text, when, flag).ok());
    EXPECT_EQ(id, 42);
    // The earlier "before" must be replaced: an empty column is a value, unlike NULL, which fails
    // the read.
    EXPECT_EQ(text, "");
    EXPECT_EQ(when, At(k2031Jan6At8, 0, 0));
    EXPECT_TRUE(flag);

    ASSERT_TRUE(rows.Scan(1, id, text, when, flag).ok());
    // The lowest int64 has no literal of its own, since 9223372036854775808 does not fit before
    // the minus is applied.
    EXPECT_EQ(id, -9223372036854775807 - 1);
    EXPECT_EQ(text, "Ana \xc3\xa9");
    // Midnight written at -03 is 03:00 UTC, hence the three hours added to the start of that day.
    EXPECT_EQ(when, At(327403382400 + 3 * 3600, 250000000, -10800));
    EXPECT_FALSE(flag);
}

TEST(RowsTest, NullsAndUnreadableTextsFailTheRead) {
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
        std::string_view message;  // for an int64 destination
    };
    const std::vector<Case> cases{
        {"NULL", std::nullopt, "sql: converting NULL to int64 is unsupported"},
        {"empty text", "", R"(sql: converting column value "" to int64 is unsupported)"},
        {"letters", "4x", R"(sql: converting column value "4x" to int64 is unsupported)"},
        {"beyond int64", "9223372036854775808",
         R"(sql: converting column value "9223372036854775808" to int64 is unsupported)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four columns but one destination below: Scan reads the leading columns and does not
        // object to the rest.
        const Rows rows(MakeResult({{c.value, c.value, c.value, c.value}}));
        std::int64_t id = 7;
        const Error error = rows.Scan(0, id);
        ASSERT_TRUE(error.failed());
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(id, 7) << "a failed read leaves the destination alone";
        if (!c.value) {
            std::string text;
            DateTime when;
            bool flag = false;
            // Both columns are NULL here and the message names int64, so the first failing column
            // decides the error.
            EXPECT_EQ(rows.Scan(0, id, text).message(), c.message);
            // The first column is readable here, so the error can come only from the second.
            EXPECT_EQ(Rows(MakeResult({{"1", std::nullopt}})).Scan(0, id, text).message(),
                      "sql: converting NULL to string is unsupported");
            EXPECT_EQ(Rows(MakeResult({{std::nullopt}})).Scan(0, when).message(),
                      "sql: converting NULL to a date-time is unsupported");
            EXPECT_EQ(Rows(MakeResult({{std::nullopt}})).Scan(0, flag).message(),
                      "sql: converting NULL to bool is unsupported");
        }
    }
}

}  // namespace
}  // namespace talvora::pg
