/*
 * Builds the HTTP layer's error values and their text, taking reason phrases from Boost.Beast.
 * NewStatusError copies the phrase into Message, which Error joins with the code and any inner
 * cause.
 */
#include "internal/platform/http/routing/status_error.hpp"

#include <boost/beast/http/status.hpp>

namespace talvora::http {

std::string_view ReasonPhrase(int code) {
    if (code < 100 || code > 999) {
        return {};
    }
    const auto status = boost::beast::http::int_to_status(static_cast<unsigned>(code));
    // Beast maps a number it does not list to unknown, whose placeholder text must not pass for a
    // phrase.
    if (status == boost::beast::http::status::unknown) {
        return {};
    }
    return boost::beast::http::obsolete_reason(status);
}

std::string StatusError::Error() const {
    std::string text = "code=" + std::to_string(Code) + ", message=" + Message;
    if (Internal.failed()) {
        text += ", internal=" + Internal.message();
    }
    return text;
}

StatusError NewStatusError(int code, talvora::Error internal) {
    return StatusError{code, std::string(ReasonPhrase(code)), std::move(internal)};
}

}  // namespace talvora::http
