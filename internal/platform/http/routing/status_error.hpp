#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace talvora::http {

// The standard reason phrase of an HTTP status code, or empty when it has none.
std::string_view ReasonPhrase(int code);

// The HTTP layer's own error: no route matched, or a body could not be decoded.
struct StatusError {
    int Code = 500;
    std::string Message;      // shown to clients
    talvora::Error Internal;  // never shown to clients

    // "code=%d, message=%v" plus ", internal=%v" when there is an inner cause.
    [[nodiscard]] std::string Error() const;
};

// A StatusError whose message is the code's reason phrase.
StatusError NewStatusError(int code, talvora::Error internal = {});

}  // namespace talvora::http
