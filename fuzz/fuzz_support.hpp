#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/platform/text/quote.hpp"

namespace talvora::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline bool IsValidUtf8(std::string_view s) {
    while (!s.empty()) {
        const text::DecodedRune r = text::DecodeRune(s);
        if (!r.valid) {
            return false;
        }
        s.remove_prefix(r.width);
    }
    return true;
}

// Stops the run with a message: a property of the code under test does not hold.
[[noreturn]] inline void Violated(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void Require(bool holds, const char* what) {
    if (!holds) {
        Violated(what);
    }
}

}  // namespace talvora::fuzz
