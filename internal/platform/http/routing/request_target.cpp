/*
 * Splits an HTTP request target into the path used for routing, the raw query and the host.
 * ParseRequestTarget tells the forms apart; the origin and absolute forms both go through
 * SplitPathAndQuery, which hands the path part to RoutingPath. A failure at any step travels back
 * as an error result.
 */
#include "internal/platform/http/routing/request_target.hpp"

#include <algorithm>

#include "internal/platform/text/hex.hpp"

namespace talvora::http {
namespace {

using text::HexValue;

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// RoutingPath's shortcut relies on a path made only of these characters being its own decoding and
// its own escaping. "%" is not among them, so a path with an escape is always decoded and checked.
bool KeptByPathEscaping(char c) {
    if (IsAlpha(c) || IsDigit(c)) {
        return true;
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

// Length of "scheme:" at the start of `target`, or 0 when it does not start with a scheme.
std::size_t SchemeLength(std::string_view target) {
    if (target.empty() || !IsAlpha(target.front())) {
        return 0;
    }
    for (std::size_t i = 1; i < target.size(); ++i) {
        const char c = target[i];
        if (c == ':') {
            return i + 1;
        }
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return 0;
}

Result<RequestTarget> SplitPathAndQuery(std::string_view rest, std::string host) {
    RequestTarget out;
    out.host = std::move(host);
    std::string_view rawPath = rest;
    // Cut before decoding, so an escaped "%3F" stays in the path and does not start a query.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        rawPath = rest.substr(0, q);
        out.rawQuery = std::string(rest.substr(q + 1));
    }
    auto path = RoutingPath(rawPath);
    if (!path) {
        return path.error();
    }
    out.path = std::move(*path);
    return out;
}

}  // namespace

Result<std::string> UnescapePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // -1 stands for a digit beyond the end, so a path ending in "%4" fails like one with a bad
        // digit.
        const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return MakeError("invalid URL escape \"" +
                             std::string(raw.substr(i, std::min<std::size_t>(3, raw.size() - i))) +
                             "\"");
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string EscapePath(std::string_view decoded) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(decoded.size());
    for (const char c : decoded) {
        if (KeptByPathEscaping(c)) {
            out.push_back(c);
        } else {
            // Unsigned first: where char is signed, a byte above 0x7F would shift to a negative
            // index.
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

Result<std::string> RoutingPath(std::string_view rawPath) {
    if (std::all_of(rawPath.begin(), rawPath.end(), KeptByPathEscaping)) {
        return std::string(rawPath);  // the common case: nothing escaped, nothing to escape
    }
    auto decoded = UnescapePath(rawPath);
    if (!decoded) {
        return decoded.error();
    }
    // "/a%20b" decodes to "/a b", which escapes back to the text sent, so the decoded form is
    // returned. "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" and not to the text sent, so
    // it stays as sent and its "%2F" does not act as a separator.
    if (EscapePath(*decoded) == rawPath) {
        return std::move(*decoded);
    }
    return std::string(rawPath);
}

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
    if (target == "*") {
        return RequestTarget{"*", {}, {}};
    }
    if (!target.empty() && target.front() == '/') {
        return SplitPathAndQuery(target, {});
    }
    const std::size_t scheme = SchemeLength(target);
    if (scheme == 0 || target.substr(scheme, 2) != "//") {
        return MakeError("invalid request target");
    }
    const std::string_view afterSlashes = target.substr(scheme + 2);
    const std::size_t hostEnd = afterSlashes.find_first_of("/?");
    const std::string_view host = afterSlashes.substr(0, hostEnd);
    const std::string_view rest =
        hostEnd == std::string_view::npos ? std::string_view{} : afterSlashes.substr(hostEnd);
    return SplitPathAndQuery(rest, std::string(host));
}

}  // namespace talvora::http
