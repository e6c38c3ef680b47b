#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/json/escape.hpp"

namespace talvora::json {
namespace {

using namespace std::string_view_literals;

struct Quoted {
    std::string_view name;
    std::string_view text;
    std::string_view json;
};

TEST(AppendQuoted, EscapesWhatJsonAndHtmlNeedAndKeepsPlainRunsWhole) {
    // The sv suffix keeps the full length, so the text with a NUL inside stays three bytes long.
    // Some literals are split before b because \x7fb would be read as one hex escape.
    const Quoted cases[] = {
        {"empty", "", R"("")"},
        {"plain", "GET /appointments HTTP/1.1", R"("GET /appointments HTTP/1.1")"},
        {"special first and last", "\"a b\\", R"("\"a b\\")"},
        {"html characters", "<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
        {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        {"other control characters", "\x01x\x1f"sv, R"("\u0001x\u001f")"},
        {"NUL inside", "a\0b"sv, R"("a\u0000b")"},
        {"DEL is written as it is",
         "a\x7f"
         "b",
         "\"a\x7f"
         "b\""},
        {"valid UTF-8 kept", "ação €", "\"ação €\""},
        {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"invalid byte",
         "a\xff"
         "b",
         R"("a\ufffdb")"},
        {"cut sequence at the end", "ab\xc3", R"("ab\ufffd")"},
        {"overlong encoding",
         "\xc0\xaf"
         "z",
         R"("\ufffd\ufffdz")"},
        {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const Quoted& c : cases) {
        // Text already in the string must survive, as the function appends.
        std::string out = "prefix:";
        AppendQuoted(out, c.text);
        EXPECT_EQ(out, "prefix:" + std::string(c.json)) << c.name;
    }
}

}  // namespace
}  // namespace talvora::json
