#pragma once

#include <span>
#include <string_view>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/json/fields.hpp"

namespace talvora::json {

// Fills `fields` from the first JSON value in `body`; whatever follows that value is ignored.
// The value must be an object, or null (which fills nothing). Members match fields by exact
// name, else by name without regard to case; unmatched members are skipped whatever they
// hold, a later duplicate overrides an earlier one, and null leaves a field untouched. Integer
// fields take only integer numbers within int64, text fields take strings (invalid UTF-8
// becomes U+FFFD), date-time fields take RFC 3339 strings. On failure the error describes the
// first problem and fields may already be partly filled.
[[nodiscard]] Error DecodeJson(std::string_view body, std::span<const FieldBinding> fields);

template <BodyRecord R>
[[nodiscard]] Error Decode(std::string_view body, R& record) {
    const auto bindings = Bind(record);
    return DecodeJson(body, bindings);
}

}  // namespace talvora::json
