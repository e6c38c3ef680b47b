/*
 * Pins which address ClientAddress returns from two header values and the peer: a non-empty
 * forwarded value comes first, then a non-empty real IP, then the peer. Results are compared byte
 * for byte, so leftover blanks and brackets count.
 */
#include "internal/platform/http/log/client_address.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace talvora::http {
namespace {

TEST(ClientAddressTest, ChoosesTheAddressOfTheRequestLog) {
    struct Case {
        std::string_view name;
        std::string_view forwardedFor;
        std::string_view realIp;
        std::string_view expected;
    };
    constexpr std::string_view kPeer = "192.0.2.1";
    const std::vector<Case> cases{
        {"neither header: the peer", "", "", kPeer},
        {"one forwarded address", "203.0.113.7", "", "203.0.113.7"},
        {"first of a list, brackets removed", "[2001:db8::1], 10.0.0.1", "", "2001:db8::1"},
        {"first of a list, blanks trimmed", " 1.2.3.4 , 5.6.7.8", "", "1.2.3.4"},
        {"tabs trimmed too", "\t1.2.3.4\t,5.6.7.8", "", "1.2.3.4"},
        {"a comma first: the whole value", ", 1.2.3.4", "", ", 1.2.3.4"},
        {"blanks before the comma leave an empty entry", "  ,1.2.3.4", "", ""},
        {"no comma: the whole value, blanks kept", " 1.2.3.4 ", "", " 1.2.3.4 "},
        {"no comma: brackets kept", "[2001:db8::1]", "", "[2001:db8::1]"},
        {"forwarded wins over real IP", "203.0.113.7", "198.51.100.2", "203.0.113.7"},
        {"real IP without brackets", "", "[::1]", "::1"},
        {"real IP: one bracket pair only", "", "[[::1]]", "[::1]"},
        {"real IP: an unpaired bracket still goes", "", "[::1", "::1"},
        {"real IP as sent otherwise", "", "198.51.100.2, 10.0.0.1", "198.51.100.2, 10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClientAddress(c.forwardedFor, c.realIp, kPeer), c.expected);
    }
}

}  // namespace
}  // namespace talvora::http
