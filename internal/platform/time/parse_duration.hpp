#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/errors/result.hpp"

namespace talvora::datetime {

// The longest duration a setting may name; longer ones are refused rather than overflowing.
inline constexpr std::chrono::hours kLongestDuration{24};

// A duration written as one or more whole numbers each followed by a unit, "ms", "s" or "m":
// "30s", "1m30s", "250ms". No sign, no fraction, no blanks and no other unit; at most a day.
[[nodiscard]] Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace talvora::datetime
