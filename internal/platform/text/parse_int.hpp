#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/result.hpp"

namespace talvora::text {

// An optional "+" or "-", then one or more decimal digits and nothing else, within int64.
// Fails with `strconv.ParseInt: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace talvora::text
