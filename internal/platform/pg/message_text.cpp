/*
 * Builds a one-line copy of a text by decoding a rune at a time and copying it, escaping it or
 * folding it into a blank owed to the next rune.
 */
#include "internal/platform/pg/message_text.hpp"

#include <array>

#include "internal/platform/text/quote.hpp"

namespace talvora::pg {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char byte) {
    const std::array<char, 4> escape = {'\\', 'x', kHex[byte >> 4U], kHex[byte & 0xfU]};
    out.append(escape.data(), escape.size());
}

// Writes exactly four hex digits, so the rune must not exceed 0xffff; the caller's highest is
// 0x2069. U+202E gives 2, 0, 2, e.
void AppendRuneEscape(std::string& out, char32_t rune) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(rune >> static_cast<unsigned>(shift)) & 0xfU]);
    }
}

// Characters that reorder or hide the text around them on a terminal.
bool IsBidiControl(char32_t rune) {
    return (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069) ||
           rune == 0x200e || rune == 0x200f || rune == 0x061c;
}

}  // namespace

std::string LogSafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingBlank = false;
    while (!text.empty()) {
        const text::DecodedRune decoded = text::DecodeRune(text);
        const auto first = static_cast<unsigned char>(text.front());
        const std::string_view bytes = text.substr(0, decoded.width);
        text.remove_prefix(decoded.width);
        if (decoded.valid &&
            (decoded.rune == '\n' || decoded.rune == '\r' || decoded.rune == '\t')) {
            // Nothing is owed while the output is empty, so leading breaks vanish; a run such as
            // \r\n\t owes one blank.
            pendingBlank = !out.empty();
            continue;
        }
        // A blank in the text stands in for the owed one: "a\n b" becomes "a b".
        if (pendingBlank && !(decoded.valid && decoded.rune == ' ')) {
            out.push_back(' ');
        }
        pendingBlank = false;
        if (!decoded.valid || decoded.rune < 0x20 || decoded.rune == 0x7f) {
            AppendByteEscape(out, first);
        } else if ((decoded.rune >= 0x80 && decoded.rune < 0xa0) || IsBidiControl(decoded.rune)) {
            AppendRuneEscape(out, decoded.rune);
        } else {
            out.append(bytes);
        }
    }
    // An owed blank is never written at the end; this strips those copied from the text.
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

}  // namespace talvora::pg
