/*
 * Runs SignInAddress over a table of peers and forwarded lists, with three trusted addresses, and
 * compares the text it returns. The rows have the list read from its right end, skipping trusted
 * entries, and read only when the peer itself is trusted. Where no usable entry is found, the peer
 * is what counts.
 */
#include "internal/platform/http/routing/sign_in_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvora::http {
namespace {

TEST(SignInAddressTest, CountsThePeerUnlessATrustedProxyForwards) {
    const std::vector<boost::asio::ip::address> trusted = {
        boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("10.0.0.2"),
        boost::asio::ip::make_address("fd00::1")};
    struct Case {
        const char* name;
        const char* peer;
        const char* forwardedFor;
        // An IPv6 result is cut to its first four groups, so 2001:db8:a:b:c:d:e:f is expected as
        // 2001:db8:a:b::/64.
        const char* counted;
    };
    const Case cases[] = {
        {"a client's own header", "203.0.113.7", "198.51.100.1", "203.0.113.7"},
        {"no header", "10.0.0.1", "", "10.0.0.1"},
        {"one proxy", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"the client's say left of it", "10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
        {"proxies in a chain", "10.0.0.1", "1.2.3.4, 198.51.100.1,10.0.0.2", "198.51.100.1"},
        {"only proxies", "10.0.0.1", "10.0.0.2", "10.0.0.1"},
        {"unreadable entry", "10.0.0.1", "1.2.3.4, junk", "10.0.0.1"},
        {"bracketed IPv6", "10.0.0.1", "[2001:db8:a:b:c:d:e:f]", "2001:db8:a:b::/64"},
        {"IPv6 peer", "2001:db8:a:b:c:d:e:f", "", "2001:db8:a:b::/64"},
        {"IPv6 proxy", "fd00::1", "203.0.113.9", "203.0.113.9"},
        {"IPv4-mapped peer", "::ffff:203.0.113.7", "", "203.0.113.7"},
        {"IPv4-mapped proxy", "::ffff:10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"unreadable peer", "somewhere", "198.51.100.1", "somewhere"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignInAddress(c.peer, c.forwardedFor, trusted), c.counted) << c.name;
    }
    EXPECT_EQ(SignInAddress("10.0.0.1", "198.51.100.1", {}), "10.0.0.1") << "none trusted";
}

}  // namespace
}  // namespace talvora::http
