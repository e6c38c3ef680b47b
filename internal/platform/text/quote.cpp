#include "internal/platform/text/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace talvora::text {
namespace {

constexpr DecodedRune kInvalidByte{U'\uFFFD', 1, false};

[[nodiscard]] constexpr std::uint8_t ByteAt(std::string_view s, std::size_t i) noexcept {
    return static_cast<std::uint8_t>(s[i]);
}

[[nodiscard]] constexpr bool IsContinuation(std::uint8_t b) noexcept {
    return (b & 0xC0U) == 0x80U;
}

// The range the second byte of a multi-byte sequence must fall in; narrower than the generic
// continuation range for the lead bytes where that rules out overlong forms, surrogates and code
// points beyond U+10FFFF.
struct SecondByteRange {
    std::uint8_t low;
    std::uint8_t high;
};

[[nodiscard]] constexpr SecondByteRange SecondByteRangeFor(std::uint8_t lead) noexcept {
    switch (lead) {
        case 0xE0:
            return {0xA0, 0xBF};
        case 0xED:
            return {0x80, 0x9F};
        case 0xF0:
            return {0x90, 0xBF};
        case 0xF4:
            return {0x80, 0x8F};
        default:
            return {0x80, 0xBF};
    }
}

// The length of the sequence a lead byte announces; 0 when the byte can never start one.
[[nodiscard]] constexpr std::size_t SequenceLength(std::uint8_t lead) noexcept {
    if (lead < 0x80U) {
        return 1;
    }
    if (lead >= 0xC2U && lead <= 0xDFU) {
        return 2;
    }
    if (lead >= 0xE0U && lead <= 0xEFU) {
        return 3;
    }
    if (lead >= 0xF0U && lead <= 0xF4U) {
        return 4;
    }
    return 0;
}

struct RuneRange {
    char32_t first;
    char32_t last;
};

// Code points quoted as escapes even though they are well-formed: the C1 controls, the format
// characters (soft hyphen, Arabic and Syriac marks, zero-width and bidirectional controls, word
// joiners, the byte-order mark, interlinear annotation, musical and tag formatting), the line and
// paragraph separators, every space other than U+0020, surrogates, private use, and the
// noncharacters U+FFFE/U+FFFF. They render invisibly or reorder text, which would let a hostile
// value disguise itself in a log line. Sorted, so it can be searched by bisection.
constexpr std::array kNonPrintable{
    RuneRange{0x0080, 0x00A0},   RuneRange{0x00AD, 0x00AD},   RuneRange{0x0600, 0x0605},
    RuneRange{0x061C, 0x061C},   RuneRange{0x06DD, 0x06DD},   RuneRange{0x070F, 0x070F},
    RuneRange{0x1680, 0x1680},   RuneRange{0x180E, 0x180E},   RuneRange{0x2000, 0x200F},
    RuneRange{0x2028, 0x202F},   RuneRange{0x205F, 0x2064},   RuneRange{0x2066, 0x206F},
    RuneRange{0x3000, 0x3000},   RuneRange{0xD800, 0xF8FF},   RuneRange{0xFEFF, 0xFEFF},
    RuneRange{0xFFF9, 0xFFFB},   RuneRange{0xFFFE, 0xFFFF},   RuneRange{0x110BD, 0x110BD},
    RuneRange{0x1D173, 0x1D17A}, RuneRange{0xE0001, 0xE0001}, RuneRange{0xE0020, 0xE007F},
};

static_assert(std::ranges::is_sorted(kNonPrintable, {}, &RuneRange::first));

constexpr std::string_view kHexDigits = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> static_cast<unsigned>(shift)) & 0xFU]);
    }
}

[[nodiscard]] char ShortEscapeFor(char32_t rune) noexcept {
    switch (rune) {
        case U'\a':
            return 'a';
        case U'\b':
            return 'b';
        case U'\f':
            return 'f';
        case U'\n':
            return 'n';
        case U'\r':
            return 'r';
        case U'\t':
            return 't';
        case U'\v':
            return 'v';
        default:
            return '\0';
    }
}

void AppendEscapedRune(std::string& out, char32_t rune) {
    if (const char letter = ShortEscapeFor(rune); letter != '\0') {
        out.push_back('\\');
        out.push_back(letter);
    } else if (rune < 0x80) {
        out += "\\x";
        AppendHex(out, rune, 2);
    } else if (rune < 0x10000) {
        out += "\\u";
        AppendHex(out, rune, 4);
    } else {
        out += "\\U";
        AppendHex(out, rune, 8);
    }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) noexcept {
    if (s.empty()) {
        return {U'\uFFFD', 0, false};
    }
    const std::uint8_t lead = ByteAt(s, 0);
    const std::size_t length = SequenceLength(lead);
    if (length == 1) {
        return {lead, 1, true};
    }
    if (length == 0 || s.size() < length) {
        return kInvalidByte;
    }
    const auto [low, high] = SecondByteRangeFor(lead);
    if (ByteAt(s, 1) < low || ByteAt(s, 1) > high) {
        return kInvalidByte;
    }
    // The lead byte keeps 7 - length payload bits; each continuation byte adds six.
    char32_t rune = lead & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = ByteAt(s, i);
        if (!IsContinuation(next)) {
            return kInvalidByte;
        }
        rune = (rune << 6U) | (next & 0x3FU);
    }
    return {rune, length, true};
}

bool IsPrintable(char32_t rune) noexcept {
    if (rune < 0x80) {
        return rune >= 0x20 && rune < 0x7F;
    }
    if (rune > 0x10FFFF) {
        return false;
    }
    const auto* const after = std::ranges::upper_bound(kNonPrintable, rune, {}, &RuneRange::first);
    return after == kNonPrintable.begin() || rune > std::prev(after)->last;
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    while (!s.empty()) {
        const DecodedRune decoded = DecodeRune(s);
        if (!decoded.valid) {
            out += "\\x";
            AppendHex(out, ByteAt(s, 0), 2);
        } else if (decoded.rune == U'"' || decoded.rune == U'\\') {
            out.push_back('\\');
            out.push_back(s[0]);
        } else if (IsPrintable(decoded.rune)) {
            out.append(s.substr(0, decoded.width));
        } else {
            AppendEscapedRune(out, decoded.rune);
        }
        s.remove_prefix(decoded.width);
    }
    out.push_back('"');
    return out;
}

}  // namespace talvora::text
