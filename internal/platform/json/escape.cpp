#include "internal/platform/json/escape.hpp"

#include <array>
#include <cstdint>

namespace talvora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, std::uint32_t code) {
    out += "\\u";
    out.push_back(kHex[(code >> 12) & 0xF]);
    out.push_back(kHex[(code >> 8) & 0xF]);
    out.push_back(kHex[(code >> 4) & 0xF]);
    out.push_back(kHex[code & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are invalid.
std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    std::uint32_t code = b0 & (0xFFU >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (b & 0x3FU);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// The bytes that end a plain run: controls, non-ASCII, the quote, the backslash and the three
// characters HTML gives meaning to. A table, as the run's test is the loop every string takes.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        table[c] =
            c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    }
    return table;
}();

// How many bytes from s[i] on are printable ASCII written as they are.
std::size_t PlainRun(std::string_view s, std::size_t i) {
    const std::size_t start = i;
    while (i < s.size() && !kEndsPlainRun[static_cast<unsigned char>(s[i])]) {
        ++i;
    }
    return i - start;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);  // text without escapes fits at once
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escape: it goes out a run at a time, not a byte at a time.
        if (const std::size_t plain = PlainRun(s, i); plain > 0) {
            out.append(s.substr(i, plain));
            i += plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    AppendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        AppendUnicodeEscape(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const std::size_t len = ValidSequenceLength(s, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            AppendUnicodeEscape(out,
                                static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

}  // namespace talvora::json
