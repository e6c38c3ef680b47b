/*
 * Decodes JSON bodies into small test records and checks which bodies are accepted, what they
 * store and what an error mentions. A record lists its fields once, pairing a JSON name with a
 * member, and the reader uses that list to match names and choose how a value is stored.
 * Compile-time checks come first and settle which member types may be decoded at all. The two
 * large tables then start each case from the same filled-in booking, so a field that a body should
 * leave alone is checked along with those it sets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/platform/json/fields.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::json {
namespace {

// Midnight UTC on that day is 1893456000, and ten hours add 36000. Bodies that give 11:00+01:00 or
// 05:00-05:00 name this same instant.
constexpr std::int64_t k2030Jan1At10Utc = 1893492000;

struct Booking {
    std::int64_t patientId = 0;
    std::string email;
    datetime::DateTime startsAt;
    std::string kind;

    static constexpr auto Fields() {
        return std::make_tuple(MakeField("patient_id", "", &Booking::patientId),
                               MakeField("email", "", &Booking::email),
                               MakeField("starts_at", "", &Booking::startsAt),
                               MakeField("kind", "", &Booking::kind));
    }

    // The offset counts too: a decoded date-time must write back as the client sent it.
    friend bool operator==(const Booking& a, const Booking& b) {
        // 11:00+01:00 and 10:00Z are one instant with offsets of 3600 and 0, so comparing the
        // offsets is what tells them apart here.
        return a.patientId == b.patientId && a.email == b.email && a.startsAt == b.startsAt &&
               a.startsAt.OffsetSeconds() == b.startsAt.OffsetSeconds() && a.kind == b.kind;
    }
    // GoogleTest finds this function through the argument's type and uses it to print both
    // bookings when a comparison fails; without it the output would be raw bytes.
    friend void PrintTo(const Booking& b, std::ostream* os) {
        *os << "{" << b.patientId << ", \"" << b.email << "\", " << b.startsAt.UnixSeconds() << "."
            << b.startsAt.Nanos() << "@" << b.startsAt.OffsetSeconds() << ", \"" << b.kind << "\"}";
    }
};

// A field bound for decoding must hold an integer, text or a date-time; any other member type
// is refused when the record is bound, so no decoder can store into a member of the wrong type.
struct WithFlag {
    std::string email;
    bool active = false;

    static constexpr auto Fields() {
        return std::make_tuple(MakeField("email", "", &WithFlag::email),
                               MakeField("active", "", &WithFlag::active));
    }
};
struct WithNarrowInteger {
    // An integer, but not the 64-bit kind the reader stores. The record is refused rather than
    // having large values cut down to fit.
    int patientId = 0;

    static constexpr auto Fields() {
        return std::make_tuple(MakeField("patient_id", "", &WithNarrowInteger::patientId));
    }
};
// Asks whether the call would compile, giving false instead of a build error when it would not.
// This works because the call depends on the template parameter; written with a concrete type
// outside a template, a bad call would stop the build.
template <typename R>
constexpr bool kDecodable = requires(R& record) {
    Decode(std::string_view(), record);
};
template <typename R>
constexpr bool kBindable = requires(R& record) {
    Bind(record);
};
static_assert(BodyRecord<Booking> && kDecodable<Booking> && kBindable<Booking>);
// The record is well formed in general, so the refusal below comes from its member types alone.
// One bad member is enough: `email` could be decoded, but `active` is a bool.
static_assert(Record<WithFlag> && !BodyRecord<WithFlag>);
static_assert(!kDecodable<WithFlag> && !kBindable<WithFlag>);
static_assert(Record<WithNarrowInteger> && !BodyRecord<WithNarrowInteger>);
static_assert(!kDecodable<WithNarrowInteger> && !kBindable<WithNarrowInteger>);

// What every case starts from, so that untouched fields are visible.
Booking Before() {
    // Each value differs from the member's default, so a field that was reset shows as clearly as
    // one wrongly written. With 7 as the start, the case that sends -0 also proves that a zero was
    // really stored.
    return {.patientId = 7,
            .email = "old@example.com",
            .startsAt = datetime::DateTime::FromUnix(k2030Jan1At10Utc, 0, 0),
            .kind = "old"};
}

// The change gets the copy by reference and states only what a body should alter; the other fields
// keep their starting values and are compared as well.
Booking BeforeWith(auto change) {
    Booking b = Before();
    change(b);
    return b;
}

// Builds long runs of escapes: "\\n" 5000 times is 10000 characters of JSON that decode to 5000
// line feeds.
std::string Repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A member the record does not know, holding arrays nested `depth` deep, before patient_id.
std::string DeepIgnoredMember(std::size_t depth) {
    // A depth of 2 gives {"deep":[[]],"patient_id":1}. As the known field comes last, it is filled
    // only if the reader skipped the nested value and picked up again at the right place.
    return R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"patient_id":1})";
}

struct Accepted {
    std::string_view name;
    // Owns its text, because several bodies are put together from temporary strings that a view
    // would outlive.
    std::string body;
    Booking expected;
};

// Reading ends with the first value, so {"patient_id":1}{"patient_id":2} gives 1, and even broken
// text after a null is accepted. A null, for the whole body or for one field, changes nothing.
// Members are applied in the order they come: of two values for one field the later stays, but 5
// followed by null leaves 5.
TEST(JsonReaderTest, FillsFieldsFromTheFirstValue) {
    // Names are compared without regard to case, after their escapes are decoded. The long s
    // matches s and the Kelvin sign matches k, while a dotless i or a full-width e makes the name
    // unknown. Unknown members are skipped whole: a patient_id nested in one is not stored, and a
    // number in one may exceed int64.
    const std::vector<Accepted> cases = {
        {"every field",
         R"({"patient_id":12,"email":"a@b.c","starts_at":"2030-01-01T11:00:00+01:00","kind":"x"})",
         {12, "a@b.c", datetime::DateTime::FromUnix(k2030Jan1At10Utc, 0, 3600), "x"}},
        {"white space between tokens", " \t\r\n{ \"patient_id\" : 12 ,\n\"email\"\t:\"e\" } ",
         BeforeWith([](Booking& b) {
             b.patientId = 12;
             b.email = "e";
         })},
        {"empty object", "{}", Before()},
        {"top-level null", "null", Before()},
        {"top-level null amid white space", " \n null \n", Before()},
        {"text after the object", R"({"patient_id":1} xyz)",
         BeforeWith([](Booking& b) { b.patientId = 1; })},
        {"second object", R"({"patient_id":1}{"patient_id":2})",
         BeforeWith([](Booking& b) { b.patientId = 1; })},
        {"stray closing braces", R"({"patient_id":1}}})",
         BeforeWith([](Booking& b) { b.patientId = 1; })},
        {"broken JSON after null", "null {", Before()},
        {"upper-case name", R"({"EMAIL":"e"})", BeforeWith([](Booking& b) { b.email = "e"; })},
        {"mixed-case name", R"({"Patient_ID":3})", BeforeWith([](Booking& b) { b.patientId = 3; })},
        {"escaped name", R"({"\u0065mail":"e"})", BeforeWith([](Booking& b) { b.email = "e"; })},
        {"long s folds to s", "{\"\xC5\xBFtarts_at\":\"2030-01-01T10:00:01Z\"}",
         BeforeWith([](Booking& b) {
             // The name begins with U+017F, the long s. One second past the starting time shows
             // that the value was stored and not just left as it was.
             b.startsAt = datetime::DateTime::FromUnix(k2030Jan1At10Utc + 1, 0, 0);
         })},
        {"escaped long s folds to S",
         R"({"STARTS_AT":null,"\u017FTARTS_AT":"2030-01-01T10:00:02Z"})",
         BeforeWith([](Booking& b) {
             // The null under the first spelling changes nothing; the escaped spelling then
             // reaches the same field and moves it two seconds on.
             b.startsAt = datetime::DateTime::FromUnix(k2030Jan1At10Utc + 2, 0, 0);
         })},
        {"Kelvin sign folds to k", "{\"\xE2\x84\xAAIND\":\"kelvin\"}",
         BeforeWith([](Booking& b) { b.kind = "kelvin"; })},
        {"near misses are unknown members",
         "{\"emai\":\"1\",\"emails\":\"2\",\"email \":\"3\",\"em\xC4\xB1l\":\"4\","
         "\"\xEF\xBD\x85mail\":\"5\",\"\xC5\xBFind\":\"6\",\"\xE2\x84\xAAtarts_at\":\"7\","
         "\"e\\u0000mail\":\"8\",\"\":\"9\"}",
         Before()},
        {"unknown members of every shape",
         R"({"x":{"a":[1,{"b":null}],"c":"d"},"y":[true,false,1.5e10,"s",-0.0],"z":9223372036854775808,"patient_id":3})",
         BeforeWith([](Booking& b) { b.patientId = 3; })},
        {"field names inside unknown members",
         R"({"x":{"patient_id":5,"email":"no"},"y":["kind"]})", Before()},
        {"later duplicate wins", R"({"patient_id":1,"patient_id":2})",
         BeforeWith([](Booking& b) { b.patientId = 2; })},
        {"later folded duplicate wins", R"({"email":"a","EMAIL":"b"})",
         BeforeWith([](Booking& b) { b.email = "b"; })},
        {"null leaves every field",
         R"({"patient_id":null,"email":null,"starts_at":null,"kind":null})", Before()},
        {"null after a value keeps the value", R"({"patient_id":5,"patient_id":null})",
         BeforeWith([](Booking& b) { b.patientId = 5; })},
        {"smallest int64", R"({"patient_id":-9223372036854775808})",
         BeforeWith([](Booking& b) { b.patientId = INT64_MIN; })},
        {"largest int64", R"({"patient_id":9223372036854775807})",
         BeforeWith([](Booking& b) { b.patientId = INT64_MAX; })},
        {"minus zero written as an integer", R"({"patient_id":-0})",
         BeforeWith([](Booking& b) { b.patientId = 0; })},
        {"empty string", R"({"email":""})", BeforeWith([](Booking& b) { b.email.clear(); })},
        {"string escapes", R"({"email":"q\"b\\s\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
         BeforeWith([](Booking& b) { b.email = "q\"b\\s/\b\f\n\r\t\u00e9\U0001F600"; })},
        {"valid UTF-8 kept", "{\"email\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
         BeforeWith([](Booking& b) { b.email = "caf\u00e9 \u20ac \U0001F600"; })},
        {"each invalid byte becomes U+FFFD",
         "{\"email\":\"a\xFF\xFE"
         "b\xE2\x82"
         "c\xC0\xAF"
         "d\xED\xA0\x80"
         "e\xF4\x90\x80\x80\"}",
         BeforeWith([](Booking& b) {
             // One U+FFFD stands for each bad byte, not for each bad sequence: two after a, two
             // for the cut sequence after b, two for the overlong form after c, three for the
             // surrogate after d and four for the value past U+10FFFF after e.
             b.email =
                 "a\uFFFD\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFDe"
                 "\uFFFD\uFFFD\uFFFD\uFFFD";
         })},
        {"lone surrogate escapes become U+FFFD",
         R"({"email":"\ud800|\udc00|\ud800\u0041|\ud83d\ud83d\ude00|\uDBFF"})",
         BeforeWith([](Booking& b) { b.email = "\uFFFD|\uFFFD|\uFFFDA|\uFFFD\U0001F600|\uFFFD"; })},
        {"lone surrogate in an unknown member", R"({"x":["\udfff"],"\ud800":1,"kind":"k"})",
         BeforeWith([](Booking& b) { b.kind = "k"; })},
        {"long escaped value arrives in pieces", R"({"email":")" + Repeat("\\n", 5000) + R"("})",
         BeforeWith([](Booking& b) { b.email = std::string(5000, '\n'); })},
        {"long escaped key of an unknown member",
         R"({")" + Repeat("\\t", 5000) + R"(":")" + Repeat("\\t", 5000) + R"(","email":"e"})",
         BeforeWith([](Booking& b) { b.email = "e"; })},
        {"long escaped key inside an unknown member",
         R"({"x":{")" + Repeat("\\t", 5000) + R"(":1},"email":"e"})",
         BeforeWith([](Booking& b) { b.email = "e"; })},
        {"huge unknown string", R"({"x":")" + std::string(4 << 20, 'x') + R"(","kind":"k"})",
         BeforeWith([](Booking& b) { b.kind = "k"; })},
        {"date-time with fraction and offset", R"({"starts_at":"2030-01-01T05:00:00.25-05:00"})",
         BeforeWith([](Booking& b) {
             // The fraction .25 becomes 250000000 nanoseconds. The offset of minus five hours is
             // -18000 seconds, and 05:00 there is 10:00 UTC.
             b.startsAt = datetime::DateTime::FromUnix(k2030Jan1At10Utc, 250'000'000, -18000);
         })},
        {"nesting within the limit", DeepIgnoredMember(500),
         BeforeWith([](Booking& b) { b.patientId = 1; })},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        Booking booking = Before();
        const Error error = Decode(c.body, booking);
        EXPECT_TRUE(error.ok()) << error.message();
        // Compares the whole record, so a value stored in the wrong field fails the case too.
        EXPECT_EQ(booking, c.expected);
    }
}

struct Refused {
    std::string_view name;
    std::string body;
    // For a bad field value this is the name as the record spells it, so a body that says
    // PATIENT_ID must still produce an error with patient_id. For a body of the wrong kind it is
    // the JSON type that was found.
    std::string_view mentions;  // a word the error message must contain, if any
};

// Text after the first value is ignored, but the value itself must be complete and valid: a body
// cut off before its closing brace fails even though its only member was read in full.
TEST(JsonReaderTest, RefusesBodiesItCannotApply) {
    // An integer field takes only digits with an optional minus sign, so 5.0, 1e3 and -0.0 are
    // refused although their values are whole, while -0 is accepted as 0. The range is exactly
    // int64: 9223372036854775807 fits and one more does not. Types are not converted, so "5" is
    // refused for a number and 5 for text. A nesting depth of 500 passes and 100000 is refused,
    // whether or not the brackets are closed.
    const std::vector<Refused> cases = {
        {"empty body", "", ""},
        {"blank body", " \r\n\t", ""},
        {"cut short after a colon", R"({"patient_id":)", ""},
        {"cut short after a value", R"({"patient_id":1)", ""},
        {"cut short inside a string", R"({"email":"abc)", ""},
        {"cut short literal", "nul", ""},
        {"cut short in an unknown member", R"({"x":[1,{"y":)", ""},
        {"bare word", "xyz", ""},
        {"unquoted name", "{patient_id:1}", ""},
        {"single quotes", "{'email':'e'}", ""},
        {"trailing comma", R"({"patient_id":1,})", ""},
        {"missing colon", R"({"patient_id" 1})", ""},
        {"comment", R"(// note
{})",
         ""},
        {"raw control character in a string",
         "{\"email\":\"a\x01"
         "b\"}",
         ""},
        {"unknown escape", R"({"email":"\x41"})", ""},
        {"short unicode escape", R"({"email":"\u12"})", ""},
        {"leading zero", R"({"patient_id":01})", ""},
        {"plus sign", R"({"patient_id":+1})", ""},
        {"top-level array", "[]", "array"},
        {"top-level array of objects", R"([{"patient_id":1}])", "array"},
        {"top-level number", "5", "number"},
        {"top-level string", R"("x")", "string"},
        {"top-level true", "true", "bool"},
        {"top-level false", "false", "bool"},
        {"integer field given a fraction", R"({"patient_id":5.0})", "patient_id"},
        {"integer field given an exponent", R"({"patient_id":1e3})", "patient_id"},
        {"integer field given minus zero point zero", R"({"patient_id":-0.0})", "patient_id"},
        {"integer field given a string", R"({"patient_id":"5"})", "patient_id"},
        {"integer field given a bool", R"({"patient_id":true})", "patient_id"},
        {"integer field given an object", R"({"patient_id":{}})", "patient_id"},
        {"integer field given an array", R"({"patient_id":[1]})", "patient_id"},
        {"integer above int64", R"({"patient_id":9223372036854775808})", "patient_id"},
        {"integer below int64", R"({"patient_id":-9223372036854775809})", "patient_id"},
        {"integer above uint64", R"({"patient_id":18446744073709551616})", "patient_id"},
        {"folded name given a bad value", R"({"PATIENT_ID":0.5})", "patient_id"},
        {"text field given a number", R"({"email":5})", "email"},
        {"text field given a bool", R"({"email":false})", "email"},
        {"text field given an object", R"({"email":{"a":"b"}})", "email"},
        {"text field given an array", R"({"email":["a"]})", "email"},
        {"long escaped text given to an integer field",
         R"({"patient_id":")" + Repeat("\\n", 5000) + R"("})", "patient_id"},
        {"date-time field given a number", R"({"starts_at":5})", "starts_at"},
        {"date-time field given an object", R"({"starts_at":{}})", "starts_at"},
        {"date-time without time", R"({"starts_at":"2030-01-01"})", "starts_at"},
        {"date-time without seconds", R"({"starts_at":"2030-01-01T10:00Z"})", "starts_at"},
        {"date-time on a missing day", R"({"starts_at":"2030-02-30T10:00:00Z"})", "starts_at"},
        {"empty date-time", R"({"starts_at":""})", "starts_at"},
        {"bad value after good ones", R"({"email":"e","kind":"k","patient_id":"x"})", "patient_id"},
        {"nesting beyond the limit", DeepIgnoredMember(100000), ""},
        {"nesting beyond the limit left open", std::string(100000, '['), ""},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the error is checked for these bodies. Members before the bad one may already have
        // been read, so do not take from this test that a refused body leaves the record
        // unchanged.
        Booking booking = Before();
        const Error error = Decode(c.body, booking);
        // Ends the test at the first body that is wrongly accepted, since the message checked next
        // has meaning only for a failed decode.
        ASSERT_TRUE(error.failed());
        EXPECT_NE(error.message().find(c.mentions), std::string::npos) << error.message();
    }
}

// Two fields whose names differ only in case: each takes its exact spelling, and any other
// spelling goes to the first in field order.
struct CaseTwins {
    std::string lower;
    std::string capital;

    static constexpr auto Fields() {
        // The order decides where NAME goes: it matches neither spelling exactly, so it falls to
        // the first entry. Swapping the two entries would send it to `capital`.
        return std::make_tuple(MakeField("name", "", &CaseTwins::lower),
                               MakeField("Name", "", &CaseTwins::capital));
    }
};

TEST(JsonReaderTest, ExactNameBeatsFoldedName) {
    struct Case {
        std::string_view body;
        std::string_view lower;
        std::string_view capital;
    };
    // In the last body, Name sets `capital` to c, NAME falls to `lower` and sets it to u, and name
    // then overwrites that with l. An inexact match thus never touches `capital`, even when it
    // comes after the exact one.
    constexpr Case kCases[] = {
        {R"({"Name":"c"})", "", "c"},
        {R"({"name":"l"})", "l", ""},
        {R"({"NAME":"u"})", "u", ""},
        {R"({"Name":"c","NAME":"u","name":"l"})", "l", "c"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.body);
        // A new record for each body, so nothing stored by the case before can make this one pass.
        CaseTwins twins;
        const Error error = Decode(c.body, twins);
        EXPECT_TRUE(error.ok()) << error.message();
        EXPECT_EQ(twins.lower, c.lower);
        EXPECT_EQ(twins.capital, c.capital);
    }
}

}  // namespace
}  // namespace talvora::json
