/*
 * Checks how Decode fills a record from a request body, with the reader chosen by the
 * Content-Type's media type. Most tests are tables run through RunCases, which decodes each
 * request into a prefilled Probe, so a field the body does not name is seen to keep its value.
 * Outcome turns the resulting error into 0, 400 or 415 and checks its parts on the way. JSON and
 * XML fill fields, while form bodies are parsed only to find errors. Other tests cover the
 * application's own request records and the limits put on XML.
 */
#include "internal/platform/http/body/body_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/application/dto/appointment_dto.hpp"
#include "internal/application/dto/auth_dto.hpp"
#include "internal/application/dto/patient_dto.hpp"
#include "internal/platform/http/routing/status_error.hpp"
#include "internal/platform/time/rfc3339.hpp"
#include "support/context_harness.hpp"
#include "support/date_time_literal.hpp"

namespace talvora::http {
namespace {

using test::ContextHarness;
using test::RequestSpec;

// A record with one field of every kind a body can fill.
struct Probe {
    std::string Name;
    std::int64_t number = 0;
    datetime::DateTime when;

    friend bool operator==(const Probe&, const Probe&) = default;

    // Each entry gives the JSON key, the XML element name and the member. The two names differ in
    // case, so an XML element called "name" does not fill Name.
    static constexpr auto Fields() {
        return std::make_tuple(json::MakeField("name", "Name", &Probe::Name),
                               json::MakeField("number", "Number", &Probe::number),
                               json::MakeField("when", "When", &Probe::when));
    }
};

// googletest finds this through the argument's namespace and uses it in failure messages in place
// of a dump of the bytes. A date that cannot be formatted prints as "?".
void PrintTo(const Probe& probe, std::ostream* out) {
    const auto when = datetime::FormatRFC3339(probe.when);
    *out << "{Name=\"" << probe.Name << "\", Number=" << probe.number
         << ", When=" << (when.ok() ? *when : "?") << "}";
}

using test::At;

// What a decoding gave: 0 for success, else the StatusError's code (-1 for another kind).
int Outcome(const Error& error) {
    if (error.ok()) {
        return 0;
    }
    const auto* status = error.as<StatusError>();
    if (status == nullptr) {
        // None of the tables expects -1, so an error of another type fails its case.
        return -1;
    }
    // A 400 must say why in its inner error; a 415 needs no cause.
    EXPECT_EQ(status->Internal.failed(), status->Code == 400) << status->Error();
    // These checks have to be EXPECTs: googletest's ASSERT macros return without a value and
    // cannot be used in a function that returns int.
    EXPECT_FALSE(status->Message.empty());
    return status->Code;
}

// With nullopt the header is left out altogether, which the decoder can tell from a header whose
// type it does not know.
RequestSpec Post(std::optional<std::string> contentType, std::string body,
                 std::string target = "/x") {
    RequestSpec request("POST", std::move(target), std::move(body));
    if (contentType) {
        request.headers.emplace_back("Content-Type", std::move(*contentType));
    }
    return request;
}

// Each field differs from its default, so a decoding that reset a field to empty or zero would be
// seen.
const Probe kPrefilled{"before", 5, datetime::DateTime::FromUnix(1893456000, 0, 0)};  // 2030-01-01Z

// Cases that expect a refusal leave the record as {}, since it is compared only when the outcome
// is 0.
struct DecodeCase {
    std::string_view name;
    RequestSpec request;
    int outcome;
    Probe expected;  // the record afterwards, when decoding succeeds
};

void RunCases(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        // Each case gets its own harness and a fresh copy of kPrefilled, so nothing one case
        // decoded can carry over to the next.
        ContextHarness harness(c.request);
        Probe probe = kPrefilled;
        const Error error = Decode(harness.Ctx(), probe);
        EXPECT_EQ(Outcome(error), c.outcome) << c.name << ": " << error.message();
        // The record is not compared after an error; these tests make no promise about what a
        // failed decoding leaves in it.
        if (c.outcome == 0) {
            EXPECT_EQ(probe, c.expected) << c.name;
        }
    }
}

TEST(BodyDecoderTest, ChoosesTheReaderByMediaType) {
    const std::string json = R"({"name":"Ana"})";
    // The name comes from the body; 5 and the date stay from kPrefilled because the JSON does not
    // mention them.
    const Probe named{"Ana", 5, kPrefilled.when};
    // A chunked request does not announce its length, so its body has to be read before it is
    // known to be empty, and an empty text is not valid JSON. The same empty body sent without
    // chunking counts as no body and succeeds.
    RequestSpec chunkedEmpty = Post("application/json", "");
    chunkedEmpty.chunked = true;
    RequestSpec chunkedJson = Post("application/json", json);
    chunkedJson.chunked = true;
    // The media type is the part before the semicolon with blanks trimmed, and it must match
    // exactly, including case. With no body the header is not needed and the record stays as it
    // was; with a body, a missing or unknown type gives 415, while a known type with bad contents
    // gives 400.
    RunCases({
        {"JSON", Post("application/json", json), 0, named},
        {"JSON with a charset", Post("application/json; charset=utf-8", json), 0, named},
        {"blanks around the media type", Post(" \tapplication/json ;charset=utf-8", json), 0,
         named},
        {"media type compared with case", Post("Application/JSON", json), 415, {}},
        {"a longer media type", Post("application/json-seq", json), 415, {}},
        {"unknown media type", Post("text/plain", json), 415, {}},
        {"body without Content-Type", Post(std::nullopt, json), 415, {}},
        {"no body, no Content-Type", Post(std::nullopt, ""), 0, kPrefilled},
        {"no body, JSON Content-Type", Post("application/json", ""), 0, kPrefilled},
        {"query and path never fill", Post(std::nullopt, "", "/x/Ana?name=Ana&Name=Ana"), 0,
         kPrefilled},
        {"chunked body is read", chunkedJson, 0, named},
        {"chunked empty body is read and fails", chunkedEmpty, 400, {}},
        {"malformed JSON", Post("application/json", "{\"name\":"), 400, {}},
        {"JSON of the wrong type", Post("application/json", R"({"number":"5"})"), 400, {}},
    });
}

// Fields are filled by elements directly below the root, whatever the root is called, and a later
// element of the same name wins. Text on both sides of a nested element is joined and the nested
// text left out, so "A<b>zzz</b>na" gives "Ana". A document type is refused even when it declares
// no entity.
TEST(BodyDecoderTest, ReadsXml) {
    const auto xml = [](std::string body) { return Post("application/xml", std::move(body)); };
    // Cases that touch one field spell out the other two with kPrefilled's values: "before", 5 and
    // when.
    const auto with = [](std::string name, std::int64_t number, datetime::DateTime when) {
        return Probe{std::move(name), number, when};
    };
    const auto when = kPrefilled.when;
    // Blanks are kept in text, trimmed around integers and refused around date-times. An empty
    // integer element gives 0, but one holding only blanks is an error. Integers take the full
    // signed 64-bit range: -9223372036854775808 is read, while 9223372036854775808 is one above
    // the greatest value and refused. "&#233;" becomes the two UTF-8 bytes c3 a9.
    RunCases({
        {"root of any name", xml("<anything><Name>Ana</Name></anything>"), 0, with("Ana", 5, when)},
        {"text/xml", Post("text/xml", "<r><Name>Ana</Name></r>"), 0, with("Ana", 5, when)},
        {"declaration and comments",
         xml("<?xml version=\"1.0\"?><!-- c --><r><Name>Ana</Name></r>"), 0, with("Ana", 5, when)},
        {"every kind",
         xml("<r><Name> A </Name><Number>42</Number><When>2031-02-03T04:05:06-03:00</When></r>"), 0,
         with(" A ", 42, At("2031-02-03T04:05:06-03:00"))},
        {"later element overwrites", xml("<r><Name>a</Name><Name>b</Name></r>"), 0,
         with("b", 5, when)},
        {"attributes ignored", xml("<r Name=\"x\"><Name Name=\"y\">Ana</Name></r>"), 0,
         with("Ana", 5, when)},
        {"other elements ignored", xml("<r><Other>1</Other><name>x</name><Name>Ana</Name></r>"), 0,
         with("Ana", 5, when)},
        {"root's own name fills nothing", xml("<Name>x</Name>"), 0, kPrefilled},
        {"deeper elements fill nothing", xml("<r><x><Name>deep</Name></x></r>"), 0, kPrefilled},
        {"grandchildren's text left out", xml("<r><Name>A<b>zzz</b>na</Name></r>"), 0,
         with("Ana", 5, when)},
        {"empty text element", xml("<r><Name/></r>"), 0, with("", 5, when)},
        {"entities and CDATA resolved", xml("<r><Name>A&amp;B&#233;<![CDATA[<c>]]></Name></r>"), 0,
         with("A&B\xc3\xa9<c>", 5, when)},
        {"integer with blanks", xml("<r><Number> 42\n</Number></r>"), 0, with("before", 42, when)},
        {"integer with sign", xml("<r><Number>+7</Number></r>"), 0, with("before", 7, when)},
        {"smallest integer", xml("<r><Number>-9223372036854775808</Number></r>"), 0,
         with("before", INT64_MIN, when)},
        {"empty integer is zero", xml("<r><Number></Number></r>"), 0, with("before", 0, when)},
        {"anything after the record ignored", xml("<r><Name>a</Name></r><junk>"), 0,
         with("a", 5, when)},
        {"integer not a number", xml("<r><Number>abc</Number></r>"), 400, {}},
        {"integer with a fraction", xml("<r><Number>1.5</Number></r>"), 400, {}},
        {"integer out of range", xml("<r><Number>9223372036854775808</Number></r>"), 400, {}},
        {"integer of blanks only", xml("<r><Number>  </Number></r>"), 400, {}},
        {"integer with two signs", xml("<r><Number>+-1</Number></r>"), 400, {}},
        {"date-time with blanks", xml("<r><When> 2031-02-03T04:05:06Z</When></r>"), 400, {}},
        {"date-time empty", xml("<r><When></When></r>"), 400, {}},
        {"date-time not RFC 3339", xml("<r><When>2031-02-03 04:05:06</When></r>"), 400, {}},
        {"unclosed element", xml("<r><Name>x</r>"), 400, {}},
        {"not XML", xml("name=Ana"), 400, {}},
        {"empty chunked body",
         [&] {
             // An empty body sent without chunking would count as no body and succeed. Marking it
             // chunked makes the XML reader run, and it finds no root element.
             RequestSpec request = xml("");
             request.chunked = true;
             return request;
         }(),
         400,
         {}},
        {"undefined entity", xml("<r><Name>&e;</Name></r>"), 400, {}},
        {"document type", xml("<!DOCTYPE r><r><Name>Ana</Name></r>"), 400, {}},
        {"internal entity",
         xml("<!DOCTYPE r [<!ENTITY e \"x\">]><r><Name>&e;</Name></r>"),
         400,
         {}},
        {"external entity",
         xml("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><Name>&e;</Name></r>"),
         400,
         {}},
        {"entity expansion",
         xml("<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
             "<r><Name>&b;&b;&b;&b;</Name></r>"),
         400,
         {}},
    });
}

TEST(BodyDecoderTest, RequestRecordsReadTheirXmlNames) {
    // The application's records use the same reader as Probe. The one-letter roots in this test
    // again play no part; only the child elements' names have to agree with the records.
    ContextHarness registration(Post(
        "application/xml", "<p><Name>Ana</Name><Email>a@x.io</Email><Password>pw</Password></p>"));
    dto::RegisterPatientRequest patient;
    ASSERT_TRUE(Decode(registration.Ctx(), patient).ok());
    EXPECT_EQ(patient.Name, "Ana");
    EXPECT_EQ(patient.Email, "a@x.io");
    EXPECT_EQ(patient.Password, "pw");

    ContextHarness login(Post("text/xml", "<l><Email>a@x.io</Email><Password>pw</Password></l>"));
    dto::LoginRequest credentials;
    ASSERT_TRUE(Decode(login.Ctx(), credentials).ok());
    EXPECT_EQ(credentials.Email, "a@x.io");
    EXPECT_EQ(credentials.Password, "pw");

    ContextHarness booking(
        Post("application/xml",
             "<a><PatientID>9</PatientID><DateTime>2030-01-01T10:00:00Z</DateTime></a>"));
    dto::CreateAppointmentRequest appointment;
    ASSERT_TRUE(Decode(booking.Ctx(), appointment).ok());
    EXPECT_EQ(appointment.PatientID, 9);
    EXPECT_EQ(appointment.DateTime, At("2030-01-01T10:00:00Z"));

    ContextHarness rescheduling(
        Post("application/xml", "<u><DateTime>2030-01-01T11:00:00+01:00</DateTime></u>"));
    dto::UpdateAppointmentRequest update;
    ASSERT_TRUE(Decode(rescheduling.Ctx(), update).ok());
    // 11:00 at +01:00 and 10:00 UTC are the same instant, so the two must compare equal although
    // they are written with different offsets.
    EXPECT_EQ(update.DateTime, At("2030-01-01T10:00:00Z"));
}

// What a hostile XML body can make the reader hold is bounded: nesting depth, and what expat
// itself may allocate (a table entry for every distinct name, a whole start tag at once); text,
// however long, is handed over in pieces and still decodes.
TEST(BodyDecoderTest, XmlBoundsHoldAgainstHostileBodies) {
    const auto xml = [](std::string body) { return Post("application/xml", std::move(body)); };
    // nested(2, "") gives "<e><e></e></e>", so depth counts the root as one level.
    const auto nested = [](int depth, std::string_view inner) {
        std::string body;
        for (int i = 0; i < depth; ++i) {
            body += "<e>";
        }
        body += inner;
        for (int i = 0; i < depth; ++i) {
            body += "</e>";
        }
        return body;
    };
    // Joins head, piece(0) up to piece(count - 1), and tail. The index lets a piece give every
    // element or attribute a name of its own; piece is auto because each call passes a different
    // lambda type.
    const auto repeated = [](std::string_view head, std::size_t count, auto piece,
                             std::string_view tail) {
        std::string body(head);
        for (std::size_t i = 0; i < count; ++i) {
            body += piece(i);
        }
        return body + std::string(tail);
    };
    // 20 << 20 is 20,971,520 bytes. XML text of this length must decode, although a form body is
    // refused above 10 MiB.
    const std::string longName(std::size_t{20} << 20, 'n');
    const Probe named{longName, 5, kPrefilled.when};
    // 1,000 levels is the last depth accepted and 1,001 the first refused. The nested elements
    // match no field, so the accepted case leaves the record as it was.
    RunCases({
        {"1,000 levels", xml(nested(1000, "")), 0, kPrefilled},
        {"1,001 levels", xml(nested(1001, "")), 400, {}},
        {"ten million open elements",
         xml(repeated(
             "", 10'000'000, [](std::size_t) { return "<a>"; }, "")),
         400,
         {}},
        {"a million distinct element names",
         xml(repeated(
             "<r>", 1'000'000, [](std::size_t i) { return "<n" + std::to_string(i) + "/>"; },
             "</r>")),
         400,
         {}},
        {"a start tag with a million attributes",
         xml(repeated(
             "<r", 1'000'000, [](std::size_t i) { return " a" + std::to_string(i) + "=\"\""; },
             "/>")),
         400,
         {}},
        {"20 MiB of text in a field", xml("<r><Name>" + longName + "</Name></r>"), 0, named},
    });
}

TEST(BodyDecoderTest, FormsAreCheckedButFillNothing) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    const auto form = [&](std::string body, std::string target = "/x") {
        return Post(std::string(kForm), std::move(body), std::move(target));
    };
    // 10 << 20 is 10,485,760 bytes. A form body of exactly this size passes and one more byte is
    // refused. The body of 'a's has no '=', so it parses as one long key without a value and size
    // alone decides.
    constexpr std::size_t kTenMiB = std::size_t{10} << 20;
    // The query string is parsed along with the body, so a bad escape there fails a request whose
    // body is fine. An escape needs two hex digits: "%6E" is 'n', while "%6=" has only one. A bare
    // key or an empty value is accepted, but ';' is not a separator.
    RunCases({
        {"correctly named fields", form("Name=Ana&name=Ana&Number=3&when=x"), 0, kPrefilled},
        {"with a charset", Post(std::string(kForm) + "; charset=utf-8", "name=Ana"), 0, kPrefilled},
        {"escapes and pluses", form("name=A%6Ea+B&empty=&bare"), 0, kPrefilled},
        {"exactly 10 MiB", form(std::string(kTenMiB, 'a')), 0, kPrefilled},
        {"over 10 MiB", form(std::string(kTenMiB + 1, 'a')), 400, {}},
        {"bad escape in a value", form("name=%zz"), 400, {}},
        {"truncated escape in a key", form("na%6=1"), 400, {}},
        {"semicolon separator", form("a=1;b=2"), 400, {}},
        {"bad query string", form("name=Ana", "/x?q=%"), 400, {}},
    });
}

TEST(BodyDecoderTest, MultipartFormsAreCheckedButFillNothing) {
    // The parameters are joined straight to the media type, so each case has to bring its own
    // leading ';', and an empty string leaves the boundary out.
    const auto multipart = [](std::string parameters, std::string body, std::string target = "/x") {
        return Post("multipart/form-data" + parameters, std::move(body), std::move(target));
    };
    // The line "--XyZnot a delimiter" starts like a delimiter but goes on, so it belongs to the
    // second part's text. What follows the closing "--XyZ--" is ignored.
    const std::string good =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"Name\"\r\n"
        "\r\n"
        "Ana\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"note\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "line one\r\n"
        "--XyZnot a delimiter\r\n"
        "\r\n"
        "--XyZ--\r\n"
        "epilogue";
    // The boundary parameter's name may be in any case, and a quoted value may hold a space. Text
    // before the first delimiter is skipped, and a bare line feed ends a line as well as CR LF
    // does. A part needs the blank line after its headers even when it has none, and the body must
    // end with the boundary followed by two hyphens, so a final "--b" is not enough.
    RunCases({
        {"well formed", multipart("; boundary=XyZ", good), 0, kPrefilled},
        {"quoted boundary, other parameters",
         multipart("; charset=utf-8; Boundary=\"X y\"", "--X y\r\n\r\nv\r\n--X y--"), 0,
         kPrefilled},
        {"preamble, bare line feeds, empty part",
         multipart(";boundary=b", "preamble\n--b\n\n\n--b--\n"), 0, kPrefilled},
        {"no parts", multipart("; boundary=b", "--b--\r\n"), 0, kPrefilled},
        {"missing boundary", multipart("", good), 400, {}},
        {"empty boundary", multipart("; boundary=\"\"", good), 400, {}},
        {"malformed parameters", multipart("; boundary", good), 400, {}},
        {"no delimiter at all", multipart("; boundary=XyZ", "Ana"), 400, {}},
        {"missing closing delimiter", multipart("; boundary=b", "--b\r\n\r\nAna\r\n"), 400, {}},
        {"closing delimiter cut short",
         multipart("; boundary=b", "--b\r\n\r\nAna\r\n--b"),
         400,
         {}},
        {"headers not ended",
         multipart("; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"),
         400,
         {}},
        {"header line without a colon",
         multipart("; boundary=b", "--b\r\nno colon\r\n\r\nx\r\n--b--\r\n"),
         400,
         {}},
        {"bad query string", multipart("; boundary=XyZ", good, "/x?a;b"), 400, {}},
    });
}

}  // namespace
}  // namespace talvora::http
