#pragma once

#include <string_view>

#include "internal/platform/errors/error.hpp"

namespace talvora::http {

// Checks a multipart/form-data body without keeping any of it. `parameters` is the Content-Type
// text after the media type (from its first ";", or empty) and must carry a boundary. The body
// may open with a preamble; each part needs a header block ended by an empty line, and the body
// must reach the closing delimiter. Both CRLF and bare LF line ends are accepted.
[[nodiscard]] Error ValidateMultipart(std::string_view parameters, std::string_view body);

}  // namespace talvora::http
