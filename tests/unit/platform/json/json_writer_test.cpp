/*
 * Feeds records, containers, variants, strings and date-times through Encode and compares the
 * whole returned text, byte for byte, in compact and indented form. The small record types carry a
 * Fields() list of key and member pairs, which the writer walks to produce objects. Expected texts
 * are written by hand for small inputs; for long lists they are assembled from separately encoded
 * elements. The last test covers the failing path, where a date-time nested at some depth must
 * turn the entire result into an error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "internal/platform/json/fields.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::json {
namespace {

// 2030-01-01T10:00:00Z in Unix seconds. Midnight that day is 1893456000, and ten hours add 36000.
// With an offset of 3600 it is written as 11:00:00+01:00.
constexpr std::int64_t k2030Jan1At10Utc = 1893492000;
// First second of the year 10000 in UTC; one second less is still 9999-12-31T23:59:59Z and can be
// written.
constexpr std::int64_t kYear10000 = 253402300800;

struct Code {
    std::string code;

    static constexpr auto Fields() { return std::make_tuple(MakeField("code", "", &Code::code)); }
};

// A record with an empty field tuple, which must come out as {} in both forms, without a line
// break between the braces.
struct Nothing {
    static constexpr auto Fields() { return std::tuple<>(); }
};

// Fields deliberately listed in an order that is neither declaration nor alphabetical order.
struct Visit {
    std::string name;
    std::int64_t id = 0;
    bool active = false;
    std::uint16_t rooms = 0;
    // A default value is written as 0001-01-01T00:00:00Z, so an untouched Visit still encodes
    // without error.
    datetime::DateTime startsAt;
    std::vector<std::string> tags;
    std::map<std::string, std::int64_t> counts;
    // A default variant holds its first alternative, so an empty Visit writes the number 0 here
    // and not an empty string.
    std::variant<std::int64_t, std::string> reference;
    Code inner;

    // The order of this tuple is the order of the keys in the output: id comes first although name
    // is declared first. The keys are independent of the member names, as starts_at for startsAt
    // shows. Reordering entries changes the expected texts below.
    static constexpr auto Fields() {
        return std::make_tuple(
            MakeField("id", "", &Visit::id), MakeField("name", "", &Visit::name),
            MakeField("active", "", &Visit::active), MakeField("rooms", "", &Visit::rooms),
            MakeField("starts_at", "", &Visit::startsAt), MakeField("tags", "", &Visit::tags),
            MakeField("counts", "", &Visit::counts), MakeField("reference", "", &Visit::reference),
            MakeField("inner", "", &Visit::inner));
    }
};

struct Page {
    std::vector<Code> items;
    std::int64_t total = 0;

    static constexpr auto Fields() {
        return std::make_tuple(MakeField("items", "", &Page::items),
                               MakeField("total", "", &Page::total));
    }
};

Visit SampleVisit() {
    // Every member differs from its default, so a skipped field would show. The reference is built
    // as std::string explicitly to select the text alternative. The map is given y before x, yet
    // iterates and is written as x, y.
    return Visit{.name = "Ana",
                 .id = -42,
                 .active = true,
                 .rooms = 3,
                 .startsAt = datetime::DateTime::FromUnix(k2030Jan1At10Utc, 0, 3600),
                 .tags = {"a", "b"},
                 .counts = {{"y", 2}, {"x", 1}},
                 .reference = std::string("R-1"),
                 .inner = {"c"}};
}

// The encoding has already run when a Case is built, so the trace in ExpectTexts names the failing
// comparison, not the Encode call. The views must outlive the loop, which string literals do.
struct Case {
    std::string_view name;
    Result<std::string> encoded;
    std::string_view text;
};

void ExpectTexts(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the dereference below, since a failed result has no text to compare. A
        // failure returns from this helper, so the cases after it are not checked.
        ASSERT_TRUE(c.encoded.ok()) << c.encoded.error().message();
        EXPECT_EQ(*c.encoded, c.text);
    }
}

TEST(JsonWriterTest, WritesCompactText) {
    // A typed null pointer makes Encode receive a const char*, as a literal would. The expected
    // output is the JSON value null, distinct from an empty string.
    const char* const noText = nullptr;
    ExpectTexts({
        {"record with every kind", Encode(SampleVisit(), false),
         R"({"id":-42,"name":"Ana","active":true,"rooms":3,"starts_at":"2030-01-01T11:00:00+01:00",)"
         R"("tags":["a","b"],"counts":{"x":1,"y":2},"reference":"R-1","inner":{"code":"c"}})"
         "\n"},
        {"record with zero values", Encode(Visit{}, false),
         R"({"id":0,"name":"","active":false,"rooms":0,"starts_at":"0001-01-01T00:00:00Z",)"
         R"("tags":[],"counts":{},"reference":0,"inner":{"code":""}})"
         "\n"},
        {"record without fields", Encode(Nothing{}, false), "{}\n"},
        {"nested vector of records", Encode(Page{.items = {{"a"}, {"b"}}, .total = 2}, false),
         R"({"items":[{"code":"a"},{"code":"b"}],"total":2})"
         "\n"},
        {"map keys in byte order",
         Encode(std::map<std::string, std::string>{{"message", "m"}, {"code", "c"}}, false),
         R"({"code":"c","message":"m"})"
         "\n"},
        {"upper case sorts before lower case and ASCII before UTF-8",
         Encode(std::map<std::string, int>{{"\u00e9", 1}, {"a", 2}, {"_", 3}, {"B", 4}}, false),
         "{\"B\":4,\"_\":3,\"a\":2,\"\u00e9\":1}\n"},
        {"empty vector", Encode(std::vector<std::int64_t>{}, false), "[]\n"},
        {"integer limits",
         Encode(
             std::vector<std::variant<std::int64_t, std::uint64_t>>{
                 std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::uint64_t>::max()},
             false),
         "[-9223372036854775808,18446744073709551615]\n"},
        {"variant alternatives",
         Encode(
             std::vector<std::variant<bool, std::string, datetime::DateTime, Code>>{
                 false, std::string("x"), datetime::DateTime::FromUnix(k2030Jan1At10Utc, 5, 0),
                 Code{"k"}},
             false),
         R"([false,"x","2030-01-01T10:00:00.000000005Z",{"code":"k"}])"
         "\n"},
        {"escapes in values",
         Encode(std::string("q\"b\\n\n\t\x01</a>&\u2028\u2029\u00e9\xff"), false),
         R"("q\"b\\n\n\t\u0001\u003c/a\u003e\u0026\u2028\u2029)"
         "\u00e9"
         R"(\ufffd")"
         "\n"},
        {"escapes in keys", Encode(std::map<std::string, int>{{"<\"k\">", 1}}, false),
         R"({"\u003c\"k\"\u003e":1})"
         "\n"},
        {"string view", Encode(std::string_view("sv"), false), "\"sv\"\n"},
        {"character pointer", Encode("ptr", false), "\"ptr\"\n"},
        {"null character pointer", Encode(noText, false), "null\n"},
    });
}

// The line breaks inside the raw strings are part of the expected text, so reformatting them
// breaks the test. Each level adds two spaces, a space follows each colon, and the text ends in
// one line feed.
TEST(JsonWriterTest, WritesIndentedText) {
    ExpectTexts({
        {"record with every kind", Encode(SampleVisit(), true), R"({
  "id": -42,
  "name": "Ana",
  "active": true,
  "rooms": 3,
  "starts_at": "2030-01-01T11:00:00+01:00",
  "tags": [
    "a",
    "b"
  ],
  "counts": {
    "x": 1,
    "y": 2
  },
  "reference": "R-1",
  "inner": {
    "code": "c"
  }
}
)"},
        {"nested vector of records", Encode(Page{.items = {{"a"}, {"b"}}, .total = 2}, true), R"({
  "items": [
    {
      "code": "a"
    },
    {
      "code": "b"
    }
  ],
  "total": 2
}
)"},
        {"empty containers stay on one line",
         Encode(
             std::map<std::string, std::variant<std::vector<int>, Nothing>>{
                 {"list", std::vector<int>{}}, {"object", Nothing{}}},
             true),
         R"({
  "list": [],
  "object": {}
}
)"},
        {"arrays in arrays",
         Encode(std::vector<std::vector<std::map<std::string, int>>>{{{}, {{"k", 1}}}, {}}, true),
         R"([
  [
    {},
    {
      "k": 1
    }
  ],
  []
]
)"},
        {"empty record", Encode(Nothing{}, true), "{}\n"},
        {"empty vector", Encode(std::vector<std::string>{}, true), "[]\n"},
        {"scalar", Encode(std::int64_t{7}, true), "7\n"},
    });
}

// The text is written into room made ahead and grown as it fills; long lists, strings that
// need escapes between plain pieces and indentation deep enough to need more room at once must
// come out exactly as the elements written one by one.
TEST(JsonWriterTest, LongTextsComeOutWholeAcrossGrowth) {
    struct Shape {
        std::string_view name;
        std::size_t count;
        std::size_t textLength;
    };
    const std::vector<Shape> shapes{
        {"many short records", 1000, 1},
        {"few records with long escaped text", 5, 3000},
        {"one record larger than the first room", 1, 600},
    };
    for (const Shape& shape : shapes) {
        for (const bool pretty : {false, true}) {
            SCOPED_TRACE(std::string(shape.name) + (pretty ? ", indented" : ", compact"));
            std::vector<Visit> visits;
            // An indented list with elements breaks after the bracket. This holds because no shape
            // has a count of zero; an empty list would be [] on one line.
            std::string expected = pretty ? "[\n" : "[";
            for (std::size_t i = 0; i < shape.count; ++i) {
                Visit visit = SampleVisit();
                // Gives ids of changing sign and width: -500, 7419, 15338 and so on, so elements
                // differ in length and a lost or repeated one shows.
                visit.id = static_cast<std::int64_t>(i) * 7919 - 500;
                // Pieces of five bytes are added until the length is reached, every third one
                // needing escapes. For 600, the three bytes of "Ana" plus 120 pieces give 603. A
                // length of 1 leaves the name unchanged.
                for (std::size_t k = 0; visit.name.size() < shape.textLength; ++k) {
                    visit.name += (k % 3 == 0) ? "<\"\u00e9\n" : "plain";
                }
                visit.startsAt =
                    datetime::DateTime::FromUnix(k2030Jan1At10Utc + static_cast<std::int64_t>(i),
                                                 static_cast<std::int32_t>(i * 1000), -10800);
                Result<std::string> alone = Encode(visit, pretty);
                ASSERT_TRUE(alone.ok());
                std::string element = *alone;
                element.pop_back();  // its own line feed
                if (pretty) {
                    // One level deeper inside the list.
                    std::string indented = "  ";
                    // Copying byte by byte is enough because line feeds inside the name are
                    // already escaped as a backslash and n. The raw ones left are the writer's own
                    // line breaks, and each needs two more spaces after it.
                    for (const char c : element) {
                        indented += c;
                        if (c == '\n') {
                            indented += "  ";
                        }
                    }
                    element = indented;
                }
                expected += element;
                // A separator goes between elements only; after the last one the indented form
                // still needs a line break before the closing bracket.
                expected += i + 1 < shape.count ? (pretty ? ",\n" : ",") : (pretty ? "\n" : "");
                visits.push_back(std::move(visit));
            }
            expected += "]\n";
            const Result<std::string> all = Encode(visits, pretty);
            ASSERT_TRUE(all.ok());
            EXPECT_EQ(*all, expected);
        }
    }
}

TEST(JsonWriterTest, RefusesDateTimesWithoutFourDigitYear) {
    Visit visit = SampleVisit();
    visit.startsAt = datetime::DateTime::FromUnix(kYear10000, 0, 0);
    // One second before 0000-01-01T00:00:00Z, which falls in the year -1.
    const datetime::DateTime beforeYearZero = datetime::DateTime::FromUnix(-62167219201, 0, 0);
    struct Failure {
        std::string_view name;
        Result<std::string> encoded;
    };
    // The failing value sits in a member, after a good element, and inside a variant in a map, so
    // the error has to travel up from each. In the last case the UTC time is 9999-12-31T23:59:59,
    // but an offset of 60 seconds makes the local time 10000-01-01T00:00:59, so the check must use
    // the local year.
    const auto kFailures = std::to_array<Failure>({
        {"record member", Encode(visit, false)},
        {"indented record member", Encode(visit, true)},
        {"second element",
         Encode(std::vector<datetime::DateTime>{datetime::DateTime{}, beforeYearZero}, false)},
        {"variant in a map",
         Encode(
             std::map<std::string, std::variant<std::int64_t, datetime::DateTime>>{
                 {"a", datetime::DateTime::FromUnix(kYear10000, 0, 0)}, {"b", 1}},
             false)},
        {"year 10000 only in its own offset",
         Encode(datetime::DateTime::FromUnix(kYear10000 - 1, 0, 60), false)},
    });
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        // Guards the calls to error() below, which need a failed result.
        ASSERT_FALSE(f.encoded.ok());
        EXPECT_NE(f.encoded.error().message().find("year"), std::string::npos)
            << f.encoded.error().message();
    }
}

}  // namespace
}  // namespace talvora::json
