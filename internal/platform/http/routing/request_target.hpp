#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/result.hpp"

namespace talvora::http {

// What routing needs of a request target.
struct RequestTarget {
    std::string path;      // the path routing matches (decoded, or as sent; see RoutingPath)
    std::string rawQuery;  // the text after the first "?", undecoded
    std::string host;      // the host of an absolute target, else empty
};

// Splits a request target: origin form ("/path?query"), asterisk form ("*") and absolute form
// ("http://host/path?query"). Fails for any other form and for a malformed percent escape.
Result<RequestTarget> ParseRequestTarget(std::string_view target);

// Percent-decodes a path; fails on a "%" not followed by two hexadecimal digits.
Result<std::string> UnescapePath(std::string_view raw);

// The standard escaping of a decoded path: letters, digits and - _ . ~ $ & + , / : ; = @ stay,
// every other byte becomes %XX with upper-case hexadecimal digits.
std::string EscapePath(std::string_view decoded);

// The path routing matches: the decoded path, unless the path as sent differs from the standard
// escaping of it; then the path as sent, so that parameter values keep their escapes.
Result<std::string> RoutingPath(std::string_view rawPath);

}  // namespace talvora::http
