/*
 * Feeds tables of raw query strings to QueryHasKey, which looks for one key among the well-formed
 * pairs, and to ValidateQuery, which turns down the whole query for a single bad pair.
 */
#include "internal/platform/http/body/query.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace talvora::http {
namespace {

TEST(QueryTest, FindsKeysOfValidPairsOnly) {
    struct Case {
        std::string_view query;
        bool found;
    };
    // A bad pair is passed over without ending the search: pretty=%zz&pretty is found through its
    // second pair.
    constexpr auto kCases = std::to_array<Case>({
        {"pretty", true},
        {"pretty=", true},
        {"pretty=0", true},
        {"a=1&&pretty&b", true},
        {"%70retty", true},
        {"", false},
        {"Pretty", false},
        {"prettyx", false},
        {"x=pretty", false},
        {"pre+tty", false},
        {"pretty;x", false},
        {"pretty=1;x=2", false},
        {"pretty=%zz", false},
        {"pretty=%4", false},
        {"pretty=%zz&pretty", true},
    });
    for (const auto& c : kCases) {
        EXPECT_EQ(QueryHasKey(c.query, "pretty"), c.found) << c.query;
    }
    // Splitting comes before decoding: only the literal = ends the key, while + and %3D turn into
    // a blank and an = inside it.
    EXPECT_TRUE(QueryHasKey("a+b%3Dc=1", "a b=c"));
}

TEST(QueryTest, ValidatesTheFormSyntax) {
    struct Case {
        std::string_view query;
        bool valid;
    };
    constexpr auto kCases = std::to_array<Case>({
        {"", true},
        {"a=1&b=%41+c&&=x&d", true},
        {"a=%", false},
        {"a=%4", false},
        {"a=%g1", false},
        {"%zz=1", false},
        {"a=1;b=2", false},
        {"ok=1&a;", false},
    });
    for (const auto& c : kCases) {
        EXPECT_EQ(ValidateQuery(c.query).ok(), c.valid) << c.query;
    }
}

}  // namespace
}  // namespace talvora::http
