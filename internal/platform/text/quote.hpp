#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::text {

// One UTF-8 character read from the front of a text. A byte that does not start a well-formed
// sequence (overlong forms, surrogates, code points above U+10FFFF, truncated sequences) reads
// as an invalid character one byte wide, so callers can treat each such byte on its own.
struct DecodedRune {
    char32_t rune = 0;
    std::size_t width = 0;  // bytes consumed; 0 only for an empty text
    bool valid = false;
};

[[nodiscard]] DecodedRune DecodeRune(std::string_view s) noexcept;

// Whether a code point is written as itself inside a quoted text.
[[nodiscard]] bool IsPrintable(char32_t rune) noexcept;

// A double-quoted rendering of arbitrary bytes that is safe to put in a log line or an error
// message: quotes and backslashes are escaped, control and invisible characters become \a-style,
// \xNN, \uXXXX or \UXXXXXXXX escapes, and every byte that is not valid UTF-8 becomes \xNN.
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace talvora::text
