#pragma once

#include <boost/asio/ip/address.hpp>
#include <span>
#include <string>
#include <string_view>

namespace talvora::http {

// The address a sign-in's failures are counted under. The connection's peer, unless the peer is
// one of `trustedProxies`: then the nearest X-Forwarded-For entry that is no trusted proxy,
// read from the right (each proxy appends the address it saw, so entries left of it are the
// client's own say), or the peer when there is none. A client can therefore choose its address
// only where no trusted proxy stands in front of it, which then is its own connection's.
// An IPv4 address is counted whole (an IPv4-mapped IPv6 one as IPv4), an IPv6 address by its
// /64 network ("2001:db8:1:2::/64"), which one client usually holds whole. An unreadable peer
// address comes back as it is.
std::string SignInAddress(std::string_view peer, std::string_view forwardedFor,
                          std::span<const boost::asio::ip::address> trustedProxies);

}  // namespace talvora::http
