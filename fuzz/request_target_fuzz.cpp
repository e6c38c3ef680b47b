// Reads arbitrary bytes as a request target and as a path. Beyond not crashing: escaping a
// decoded path and decoding it again gives it back, the routing path of an escaped path is the
// decoded one, and a routing path is either the path as sent or a decoding that escapes back
// to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/platform/http/routing/request_target.hpp"

namespace {

using talvora::fuzz::Require;
namespace http = talvora::http;

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Every byte of an escaped path is kept as it is or written as "%XX".
bool LooksEscaped(std::string_view escaped) {
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '%') {
            if (i + 2 >= escaped.size() || !IsUpperHex(escaped[i + 1]) ||
                !IsUpperHex(escaped[i + 2])) {
                return false;
            }
            i += 2;
        } else if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f ||
                   c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

void CheckTarget(std::string_view target) {
    const auto parsed = http::ParseRequestTarget(target);
    if (!parsed) {
        return;
    }
    if (target.starts_with('/')) {
        const std::size_t q = target.find('?');
        Require(parsed->host.empty(), "an origin-form target has no host");
        Require(q == std::string_view::npos ? parsed->rawQuery.empty()
                                            : parsed->rawQuery == target.substr(q + 1),
                "the raw query is the text after the first '?'");
        const auto routing = http::RoutingPath(target.substr(0, q));
        Require(routing && *routing == parsed->path, "the path is the routing path");
    }
    Require(parsed->path.find('?') == std::string::npos || target.find('%') != std::string::npos,
            "only an escaped '?' reaches the path");
}

void CheckPath(std::string_view bytes) {
    const std::string escaped = http::EscapePath(bytes);
    Require(LooksEscaped(escaped), "escaping keeps only safe bytes and upper-case escapes");
    const auto unescaped = http::UnescapePath(escaped);
    Require(unescaped && *unescaped == bytes, "unescaping an escaped path gives it back");
    const auto routed = http::RoutingPath(escaped);
    Require(routed && *routed == bytes, "the routing path of an escaped path is the decoded one");

    const auto raw = http::RoutingPath(bytes);
    if (!raw) {
        Require(!http::UnescapePath(bytes), "a routing path fails only on a bad escape");
        return;
    }
    Require(*raw == bytes || http::EscapePath(*raw) == bytes,
            "a routing path is the path as sent or one that escapes back to it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = talvora::fuzz::AsText(data, size);
    CheckTarget(text);
    CheckPath(text);
    return 0;
}
