#pragma once

#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace talvora::http {

// The URL-encoded form syntax shared by query strings and form bodies: pairs separated by "&",
// each "key=value" or a bare "key", both percent-encoded with "+" standing for a blank. A pair
// containing ";" is invalid, and so is a pair whose key or value holds a bad percent escape;
// empty pairs are skipped.

// Whether a valid pair's decoded key equals `key` exactly; invalid pairs are passed over.
[[nodiscard]] bool QueryHasKey(std::string_view rawQuery, std::string_view key);

// The first fault of the text as a form (a ";" inside a pair, or a bad escape), or no error.
[[nodiscard]] Error ValidateQuery(std::string_view rawQuery);

}  // namespace talvora::http
