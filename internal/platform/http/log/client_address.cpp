/*
 * Picks one address for the log from two headers and the peer, in a fixed order of preference, and
 * returns it as a string of its own.
 */
#include "internal/platform/http/log/client_address.hpp"

namespace talvora::http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // For " ab " first is 1 and the last non-blank is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string_view StripBrackets(std::string_view s) {
    if (s.starts_with('[')) {
        s.remove_prefix(1);
    }
    if (s.ends_with(']')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::string ClientAddress(std::string_view forwardedFor, std::string_view realIp,
                          std::string_view peerAddress) {
    if (!forwardedFor.empty()) {
        const auto comma = forwardedFor.find(',');
        if (comma != std::string_view::npos && comma > 0) {
            return std::string(StripBrackets(TrimBlanks(forwardedFor.substr(0, comma))));
        }
        return std::string(forwardedFor);
    }
    if (!realIp.empty()) {
        return std::string(StripBrackets(realIp));
    }
    return std::string(peerAddress);
}

}  // namespace talvora::http
