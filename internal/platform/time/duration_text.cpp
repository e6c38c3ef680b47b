#include "internal/platform/time/duration_text.hpp"

#include <cstdint>

namespace talvora::chrono {
namespace {

// Writes the `precision` low decimal digits of v as a fraction (trailing zeros and a bare point
// dropped) in front of `out`'s current position; returns v without those digits.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int precision) {
    std::string fraction;
    bool significant = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>('0' + v % 10);
        significant = significant || digit != '0';
        if (significant) {
            fraction.insert(fraction.begin(), digit);
        }
        v /= 10;
    }
    if (significant) {
        out.insert(0, "." + fraction);
    }
    return v;
}

void PrependInteger(std::string& out, std::uint64_t v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
        v /= 10;
    } while (v != 0);
    out.insert(0, digits);
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    const bool negative = count < 0;
    std::uint64_t u =
        negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string out;
    if (u < 1'000'000'000) {
        if (u == 0) {
            return "0s";
        }
        int precision = 0;
        if (u < 1'000) {
            out = "ns";
        } else if (u < 1'000'000) {
            precision = 3;
            out = "\xC2\xB5s";  // µs with the micro sign
        } else {
            precision = 6;
            out = "ms";
        }
        u = PrependFraction(out, u, precision);
        PrependInteger(out, u);
    } else {
        out = "s";
        u = PrependFraction(out, u, 9);
        PrependInteger(out, u % 60);
        u /= 60;
        if (u > 0) {
            out.insert(0, "m");
            PrependInteger(out, u % 60);
            u /= 60;
            if (u > 0) {
                out.insert(0, "h");
                PrependInteger(out, u);
            }
        }
    }
    if (negative) {
        out.insert(0, "-");
    }
    return out;
}

}  // namespace talvora::chrono
