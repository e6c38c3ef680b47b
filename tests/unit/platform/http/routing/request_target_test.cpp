/*
 * Covers the way from a raw request target to the path used for routing. ParseRequestTarget splits
 * a target into decoded path, raw query and host; RoutingPath decides whether a raw path is routed
 * decoded or as sent; EscapePath and UnescapePath are the byte-level conversions. The RoutingPath
 * results follow from those two: a path is decoded only if escaping the decoded form gives back
 * the raw one.
 */
#include "internal/platform/http/routing/request_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace talvora::http {
namespace {

TEST(RequestTargetTest, SplitsTheAcceptedForms) {
    struct Case {
        std::string_view target;
        std::string_view path;
        std::string_view rawQuery;
        std::string_view host;
    };
    // The first ? ends the path and later ones belong to the query. An absolute target without a
    // path yields an empty path, not "/", and a leading // is still a path, not a host.
    const std::vector<Case> cases{
        // Origin form.
        {"/", "/", "", ""},
        {"/appointments", "/appointments", "", ""},
        {"/appointments?page=2&size=10", "/appointments", "page=2&size=10", ""},
        {"/a?", "/a", "", ""},
        {"/a?x?y=1", "/a", "x?y=1", ""},
        {"/a?q=%zz", "/a", "q=%zz", ""},  // the query stays undecoded and unchecked
        {"/a%20b?c%20d", "/a b", "c%20d", ""},
        {"//double", "//double", "", ""},
        // Asterisk form.
        {"*", "*", "", ""},
        // Absolute form: the host is taken, the path follows the origin-form rules.
        {"http://example.com/a/b?q=1", "/a/b", "q=1", "example.com"},
        {"HTTPS://example.com:8443/x", "/x", "", "example.com:8443"},
        {"http://example.com", "", "", "example.com"},
        {"http://example.com?x=1", "", "x=1", "example.com"},
        {"http://[::1]:8000/a%20b", "/a b", "", "[::1]:8000"},
        {"web+app.v-2://h/", "/", "", "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto parsed = ParseRequestTarget(c.target);
        // Must be ASSERT, because parsed is dereferenced below.
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(parsed->rawQuery, c.rawQuery);
        EXPECT_EQ(parsed->host, c.host);
    }
}

TEST(RequestTargetTest, RefusesOtherFormsAndBadEscapes) {
    // A target has to start with "/", be exactly "*", or have a scheme that begins with a letter
    // and is followed by "://". A broken escape in the path refuses the whole target, unlike one
    // in the query.
    const std::vector<std::string_view> targets{
        "",
        "appointments",
        "example.com/a",
        "*/",
        "**",
        "http:/example.com/a",
        "http:example.com",
        "1http://example.com/",
        "ht tp://example.com/",
        "://example.com/",
        "/a%zz",
        "/a%2",
        "/a%",
        "/%%41",
        "/a%g0b",
        "http://example.com/%2x",
    };
    for (const std::string_view target : targets) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(ParseRequestTarget(target).ok());
    }
}

TEST(RequestTargetTest, RoutingPathKeepsEscapesThatTheStandardEscapingWouldNotProduce) {
    struct Case {
        std::string_view raw;
        std::string_view routed;
    };
    // For example, /a%2Fb decodes to /a/b, which escapes to /a/b and not to the raw text, so it
    // stays as sent and the escaped slash does not split a segment. One such escape keeps the
    // whole path raw: /a%20b%2F keeps its %20 too.
    const std::vector<Case> cases{
        {"/appointments/7", "/appointments/7"},
        {"", ""},
        {"/-_.~$&+,:;=@", "/-_.~$&+,:;=@"},
        // Escaped exactly as the standard escaping would: decoded.
        {"/appointments/a%20b", "/appointments/a b"},
        {"/caf%C3%A9", "/caf\u00e9"},
        {"/%25", "/%"},
        {"/a%3Fb", "/a?b"},
        // Anything else stays as sent, so the parameter keeps its escapes.
        {"/appointments/%37", "/appointments/%37"},
        {"/%41", "/%41"},
        {"/a%2Fb", "/a%2Fb"},
        {"/a%2fb", "/a%2fb"},
        {"/caf%c3%a9", "/caf%c3%a9"},
        {"/a%3fb", "/a%3fb"},
        {"/a%20b%2F", "/a%20b%2F"},
        {"/a b", "/a b"},
        {"/a!b", "/a!b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto routed = RoutingPath(c.raw);
        ASSERT_TRUE(routed.ok()) << routed.error().message();
        EXPECT_EQ(*routed, c.routed);
    }
    // A malformed escape is an error here, not a reason to fall back to the raw path.
    EXPECT_FALSE(RoutingPath("/a%zz").ok());
    EXPECT_FALSE(RoutingPath("/a%2").ok());
}

TEST(RequestTargetTest, EscapePath) {
    struct Case {
        std::string_view decoded;
        std::string_view escaped;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
        {" ", "%20"},
        {"%", "%25"},
        {"?#[]", "%3F%23%5B%5D"},
        {"!'()*", "%21%27%28%29%2A"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string_view("\x00\x1f\x7f", 3), "%00%1F%7F"},
        {"\xff", "%FF"},
        {"caf\u00e9", "caf%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(EscapePath(c.decoded), c.escaped);
    }
}

TEST(RequestTargetTest, UnescapePath) {
    struct Case {
        std::string_view raw;
        std::string_view decoded;
    };
    // Decoding is a single pass: %2541 becomes %41 and is not decoded again to A. Hex digits of
    // either case are accepted, and + stays a plus, unlike in a query.
    const std::vector<Case> cases{
        {"", ""},
        {"/plain", "/plain"},
        {"%41%62", "Ab"},
        {"%2f%2F", "//"},
        {"%00", std::string_view("\0", 1)},
        {"%ff%FF", "\xff\xff"},
        {"a+b", "a+b"},
        {"%2541", "%41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto decoded = UnescapePath(c.raw);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        EXPECT_EQ(*decoded, c.decoded);
    }
    // In %%41 the first % is followed by %4, which is not two hex digits, so the valid-looking %41
    // behind it does not help.
    for (const std::string_view bad : {"%", "%4", "a%", "%g1", "%1g", "%%41", "% 41"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UnescapePath(bad).ok());
    }
}

}  // namespace
}  // namespace talvora::http
