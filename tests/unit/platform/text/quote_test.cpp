#include "internal/platform/text/quote.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace talvora::text {
namespace {

TEST(QuoteTest, RendersTexts) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view quoted;
    };
    // The control-character input carries an explicit length because its leading NUL would
    // otherwise end the view at once. The truncated sequence is split into two literals, as the
    // "a" would be taken for another hex digit of \x82.
    constexpr auto kCases = std::to_array<Case>({
        {"empty", "", R"("")"},
        {"plain ASCII", "Hello, world!", R"("Hello, world!")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"single quote is not escaped", "it's", R"("it's")"},
        {"letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other ASCII controls and DEL", std::string_view("\x00\x1b\x1f\x7f", 4),
         R"("\x00\x1b\x1f\x7f")"},
        {"printable non-ASCII kept", "caf\u00e9 \u00a1 \u4e16\u754c \U0001F600",
         "\"caf\u00e9 \u00a1 \u4e16\u754c \U0001F600\""},
        {"encoded replacement character kept", "\uFFFD", "\"\uFFFD\""},
        {"C1 control", "\u0085", R"("\u0085")"},
        {"no-break space", "\u00a0", R"("\u00a0")"},
        {"soft hyphen", "\u00ad", R"("\u00ad")"},
        {"format characters", "\u0600\u200b\u202e\u2066\ufeff",
         R"("\u0600\u200b\u202e\u2066\ufeff")"},
        {"separators and wide spaces", "\u1680\u2028\u2029\u202f\u205f\u3000",
         R"("\u1680\u2028\u2029\u202f\u205f\u3000")"},
        {"private use and noncharacter", "\ue000\uf8ff\uffff", R"("\ue000\uf8ff\uffff")"},
        {"supplementary format characters", "\U000110BD\U0001D173\U000E0001\U000E007F",
         R"("\U000110bd\U0001d173\U000e0001\U000e007f")"},
        {"neighbours of escaped ranges stay", "\u0606\u2027\u2030\uf900\U0001D17B",
         "\"\u0606\u2027\u2030\uf900\U0001D17B\""},
        {"stray continuation and invalid lead", "a\x80z\xff", R"("a\x80z\xff")"},
        {"truncated sequence",
         "\xe2\x82"
         "a",
         R"("\xe2\x82a")"},
        {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"Latin-1 byte", "caf\xe9", R"("caf\xe9")"},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quote(c.input), c.quoted);
    }
}

TEST(DecodeRuneTest, ReadsSequenceBoundaries) {
    struct Case {
        std::string_view input;
        char32_t rune;
        std::size_t width;
        bool valid;
    };
    // The valid rows sit on each side of a length change: 0x7FF takes two bytes, 0x800 three.
    // Overlong forms such as \xc1\xbf (0x7F in two bytes) fail with width 1, so a caller can go on
    // at the next byte; empty input has width 0 and gives no progress.
    constexpr auto kCases = std::to_array<Case>({
        {"A", U'A', 1, true},
        {"\u0080", 0x80, 2, true},
        {"\u07ff", 0x7FF, 2, true},
        {"\u0800", 0x800, 3, true},
        {"\uffff", 0xFFFF, 3, true},
        {"\U00010000", 0x10000, 4, true},
        {"\U0010FFFF", 0x10FFFF, 4, true},
        {"\xc1\xbf", 0xFFFD, 1, false},
        {"\xe0\x9f\xbf", 0xFFFD, 1, false},
        {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
        {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xe4\xb8", 0xFFFD, 1, false},
        {"\xe4\x41\x80", 0xFFFD, 1, false},
        {"", 0xFFFD, 0, false},
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(Quote(c.input));
        const DecodedRune decoded = DecodeRune(c.input);
        EXPECT_EQ(decoded.rune, c.rune);
        EXPECT_EQ(decoded.width, c.width);
        // The rune alone cannot tell a failure from a properly encoded U+FFFD, so validity is
        // reported apart.
        EXPECT_EQ(decoded.valid, c.valid);
    }
}

}  // namespace
}  // namespace talvora::text
