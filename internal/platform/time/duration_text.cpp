#include "internal/platform/time/duration_text.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace talvora::datetime {
namespace {

// The text is written backwards into a fixed buffer, units first, so nothing is ever inserted
// in front of a string.
class BackwardText {
  public:
    void Put(std::string_view text) {
        for (auto it = text.rbegin(); it != text.rend(); ++it) {
            buffer_[--start_] = *it;
        }
    }

    // Writes the `precision` low decimal digits of v as a fraction, trailing zeros and a bare
    // point dropped; returns v without those digits.
    std::uint64_t PutFraction(std::uint64_t v, int precision) {
        bool significant = false;
        for (int i = 0; i < precision; ++i) {
            const auto digit = static_cast<char>('0' + v % 10);
            significant = significant || digit != '0';
            if (significant) {
                buffer_[--start_] = digit;
            }
            v /= 10;
        }
        if (significant) {
            buffer_[--start_] = '.';
        }
        return v;
    }

    void PutInteger(std::uint64_t v) {
        do {
            buffer_[--start_] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    }

    [[nodiscard]] std::string Text() const {
        return {buffer_.data() + start_, buffer_.size() - start_};
    }

  private:
    std::array<char, 40> buffer_{};
    std::size_t start_ = buffer_.size();
};

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    const bool negative = count < 0;
    std::uint64_t u =
        negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    if (u == 0) {
        return "0s";
    }
    BackwardText text;
    if (u < 1'000'000'000) {
        int precision = 0;
        if (u < 1'000) {
            text.Put("ns");
        } else if (u < 1'000'000) {
            precision = 3;
            text.Put("\xC2\xB5s");  // µs with the micro sign
        } else {
            precision = 6;
            text.Put("ms");
        }
        text.PutInteger(text.PutFraction(u, precision));
    } else {
        text.Put("s");
        u = text.PutFraction(u, 9);
        text.PutInteger(u % 60);
        u /= 60;
        if (u > 0) {
            text.Put("m");
            text.PutInteger(u % 60);
            u /= 60;
            if (u > 0) {
                text.Put("h");
                text.PutInteger(u);
            }
        }
    }
    if (negative) {
        text.Put("-");
    }
    return text.Text();
}

}  // namespace talvora::datetime
