/*
 * Works out the text that stands for a client's address, from the connection's peer and the
 * forwarded-for list. SignInAddress reads both through ReadAddress, which brings different
 * spellings to one form so that IsTrusted can compare by value. CountedAs then turns the chosen
 * address into the returned text.
 */
#include "internal/platform/http/routing/sign_in_address.hpp"

#include <algorithm>
#include <optional>

namespace talvora::http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
    constexpr std::string_view kBlanks = " \t";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// An address as written by a peer or a proxy: bare, or an IPv6 one in brackets.
std::optional<boost::asio::ip::address> ReadAddress(std::string_view text) {
    text = TrimBlanks(text);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    boost::system::error_code failed;
    auto address = boost::asio::ip::make_address(std::string(text), failed);
    if (failed) {
        return std::nullopt;
    }
    // IPv4-mapped addresses share a zero upper half, so without this step CountedAs would put them
    // all under one /64, and a proxy listed in IPv4 form would not compare equal.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool IsTrusted(const boost::asio::ip::address& address,
               std::span<const boost::asio::ip::address> trustedProxies) {
    return std::ranges::find(trustedProxies, address) != trustedProxies.end();
}

std::string CountedAs(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_string();
    }
    auto bytes = address.to_v6().to_bytes();
    // Bytes 8 to 15 are the lower 64 bits; clearing them gives all addresses of one /64 the same
    // text.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace

std::string SignInAddress(std::string_view peer, std::string_view forwardedFor,
                          std::span<const boost::asio::ip::address> trustedProxies) {
    const auto peerAddress = ReadAddress(peer);
    if (!peerAddress) {
        return std::string(peer);
    }
    if (!IsTrusted(*peerAddress, trustedProxies)) {
        return CountedAs(*peerAddress);
    }
    for (std::string_view rest = forwardedFor; !rest.empty();) {
        const auto comma = rest.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        // Drops the entry just taken, so the loop ends. If only P is a listed proxy, "A, B, P" is
        // read as P, then B, and B is the answer.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
        const auto address = ReadAddress(entry);
        if (!address) {
            // An empty entry, as after a trailing comma, is unreadable too and leaves the peer as
            // the answer.
            break;  // what a proxy wrote is an address: the rest is no proxy's
        }
        if (!IsTrusted(*address, trustedProxies)) {
            return CountedAs(*address);
        }
    }
    return CountedAs(*peerAddress);
}

}  // namespace talvora::http
