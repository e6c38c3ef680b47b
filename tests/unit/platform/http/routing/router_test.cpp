#include "internal/platform/http/routing/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::http {
namespace {

// A route to register: no method makes a not-found route. Ids are positions in the table.
struct RouteEntry {
    std::optional<std::string_view> method;
    std::string_view pattern;
};

struct FindCase {
    std::string_view method;
    std::string_view path;
    std::optional<std::size_t> id;  // none: nothing matched at all
    std::vector<std::string> values;
};

Router Build(const std::vector<RouteEntry>& routes) {
    Router router;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        router.Add(routes[i].method, routes[i].pattern, i);
    }
    return router;
}

void ExpectFinds(const std::vector<RouteEntry>& routes, const std::vector<FindCase>& cases) {
    const Router router = Build(routes);
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " \"" + std::string(c.path) + "\"");
        const Router::Found found = router.Find(c.method, c.path);
        EXPECT_EQ(found.id, c.id);
        if (c.id) {
            EXPECT_EQ(found.values, c.values);
        }
    }
}

constexpr std::nullopt_t kNotFound = std::nullopt;

// The service's own table: ids 2 and 3 are the not-found routes a layered group adds.
TEST(RouterTest, ServiceRouteTable) {
    const std::vector<RouteEntry> routes{
        {"POST", "/register"},            // 0
        {"POST", "/login"},               // 1
        {kNotFound, ""},                  // 2
        {kNotFound, "/*"},                // 3
        {"POST", "/appointments"},        // 4
        {"GET", "/appointments"},         // 5
        {"GET", "/appointments/:id"},     // 6
        {"PUT", "/appointments/:id"},     // 7
        {"PATCH", "/appointments/:id"},   // 8
        {"DELETE", "/appointments/:id"},  // 9
    };
    ExpectFinds(routes, {
                            {"POST", "/register", 0, {}},
                            {"POST", "/login", 1, {}},
                            {"POST", "/appointments", 4, {}},
                            {"GET", "/appointments", 5, {}},
                            {"GET", "/appointments/7", 6, {"7"}},
                            {"PUT", "/appointments/7", 7, {"7"}},
                            {"PATCH", "/appointments/7", 8, {"7"}},
                            {"DELETE", "/appointments/7", 9, {"7"}},
                            // A parameter ending its pattern takes the rest of the path.
                            {"GET", "/appointments/7/x", 6, {"7/x"}},
                            {"GET", "/appointments/7/", 6, {"7/"}},
                            // The empty pattern is "/", so only "/" itself reaches it.
                            {"GET", "/", 2, {}},
                            {"DELETE", "/", 2, {}},
                            // Known paths under other methods: only "/*" matches the path.
                            {"GET", "/register", 3, {"register"}},
                            {"PUT", "/appointments", 3, {"appointments"}},
                            {"HEAD", "/appointments", 3, {"appointments"}},
                            {"POST", "/appointments/7", 3, {"appointments/7"}},
                            {"OPTIONS", "/login", 3, {"login"}},
                            // The parameter never matches an empty rest.
                            {"GET", "/appointments/", 3, {"appointments/"}},
                            {"GET", "/nowhere/else", 3, {"nowhere/else"}},
                            // Methods are compared exactly.
                            {"get", "/appointments", 3, {"appointments"}},
                            {"Post", "/register", 3, {"register"}},
                            // The router does not strip queries; callers hand it the path.
                            {"POST", "/register?x=1", 3, {"register?x=1"}},
                            {"GET", "/Appointments", 3, {"Appointments"}},
                            // Paths not starting with "/" match no pattern.
                            {"GET", "", std::nullopt, {}},
                            {"OPTIONS", "*", std::nullopt, {}},
                            {"GET", "appointments", std::nullopt, {}},
                        });
}

TEST(RouterTest, StaticBeforeParameterBeforeWildcardWithBacktracking) {
    ExpectFinds(
        {
            {"GET", "/a/b/c"},   // 0
            {"GET", "/a/:x/d"},  // 1
            {"GET", "/a/*"},     // 2
        },
        {
            {"GET", "/a/b/c", 0, {}},
            // Static "b" leads nowhere for "/d": back to the parameter.
            {"GET", "/a/b/d", 1, {"b"}},
            {"GET", "/a/z/d", 1, {"z"}},
            // Neither static nor parameter branch completes: back to the wildcard.
            {"GET", "/a/b/e", 2, {"b/e"}},
            {"GET", "/a/b/c/d", 2, {"b/c/d"}},
            {"GET", "/a/b/dd", 2, {"b/dd"}},
            {"GET", "/a/b/", 2, {"b/"}},
            // The wildcard takes an empty rest too.
            {"GET", "/a/", 2, {""}},
            {"GET", "/a", std::nullopt, {}},
            {"GET", "/ab", std::nullopt, {}},
        });
}

TEST(RouterTest, PrefixSharingPatterns) {
    ExpectFinds(
        {
            {"GET", "/users/new"},        // 0
            {"GET", "/users/:id"},        // 1
            {"GET", "/users/*"},          // 2
            {"GET", "/users"},            // 3
            {"GET", "/users/:id/notes"},  // 4
            {"GET", "/u"},                // 5
            {"GET", "/p/:a/q/:b"},        // 6
        },
        {
            {"GET", "/users/new", 0, {}},
            // "new" is a prefix of "newer": the static branch fails, the parameter takes it.
            {"GET", "/users/newer", 1, {"newer"}},
            {"GET", "/users/ne", 1, {"ne"}},
            {"GET", "/users/5", 1, {"5"}},
            {"GET", "/users/new/notes", 4, {"new"}},
            {"GET", "/users/5/notes", 4, {"5"}},
            // The parameter is not at the end of its pattern here, so it stops at "/".
            {"GET", "/users/5/other", 2, {"5/other"}},
            {"GET", "/users/", 2, {""}},
            {"GET", "/users", 3, {}},
            {"GET", "/u", 5, {}},
            {"GET", "/us", std::nullopt, {}},
            {"GET", "/p/1/q/2", 6, {"1", "2"}},
            {"GET", "/p/1/q/2/3", 6, {"1", "2/3"}},
            // Inside a pattern a parameter may be empty; only a parameter ending it may not.
            {"GET", "/p//q/2", 6, {"", "2"}},
        });
}

TEST(RouterTest, MethodRoutesAndNotFoundRoutes) {
    struct Case {
        std::string_view name;
        std::vector<RouteEntry> routes;
        std::vector<FindCase> finds;
    };
    const std::vector<Case> cases{
        {"a method route beats a not-found route of the same pattern, either order",
         {{kNotFound, "/x"}, {"GET", "/x"}, {"POST", "/y"}, {kNotFound, "/y"}},
         {{"GET", "/x", 1, {}},
          {"PUT", "/x", 0, {}},
          {"POST", "/y", 2, {}},
          {"GET", "/y", 3, {}},
          {"GET", "/z", std::nullopt, {}}}},
        {"the first not-found route in search order wins",
         {{kNotFound, "/a/*"}, {kNotFound, "/a/:x"}, {kNotFound, "/a/b"}},
         {{"GET", "/a/b", 2, {}},
          {"GET", "/a/c", 1, {"c"}},
          {"GET", "/a/c/d", 1, {"c/d"}},
          {"GET", "/a/", 0, {""}}}},
        {"a method route met later beats a not-found route met earlier",
         {{kNotFound, "/a/:x"}, {"GET", "/a/*"}},
         {{"GET", "/a/b", 1, {"b"}}, {"POST", "/a/b", 0, {"b"}}, {"POST", "/a/b/c", 0, {"b/c"}}}},
        {"no not-found route: another method finds nothing",
         {{"GET", "/only"}},
         {{"GET", "/only", 0, {}},
          {"get", "/only", std::nullopt, {}},
          {"HEAD", "/only", std::nullopt, {}}}},
        {"a later registration of the same method and pattern replaces the earlier",
         {{"GET", "/x"}, {"GET", "/x"}, {kNotFound, "/y"}, {kNotFound, "/y"}},
         {{"GET", "/x", 1, {}}, {"GET", "/y", 3, {}}}},
        {"parameter names do not matter to matching",
         {{"GET", "/t/:first"}, {"PUT", "/t/:second"}},
         {{"GET", "/t/1", 0, {"1"}}, {"PUT", "/t/2", 1, {"2"}}}},
        {"the empty pattern is the root",
         {{"GET", ""}},
         {{"GET", "/", 0, {}}, {"GET", "", std::nullopt, {}}, {"GET", "/x", std::nullopt, {}}}},
        {"a root wildcard takes everything below the root",
         {{"GET", "/*"}},
         {{"GET", "/", 0, {""}},
          {"GET", "/a/b%20c", 0, {"a/b%20c"}},
          {"GET", "*", std::nullopt, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectFinds(c.routes, c.finds);
    }
}

TEST(RouterTest, AddReturnsParameterNamesInOrder) {
    struct Case {
        std::string_view pattern;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"/appointments", {}},
        {"/appointments/:id", {"id"}},
        {"/p/:a/q/:b", {"a", "b"}},
        {"/files/*", {"*"}},
        {"/p/:a/*", {"a", "*"}},
    };
    Router router;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pattern);
        EXPECT_EQ(router.Add("GET", cases[i].pattern, i), cases[i].names);
    }
}

}  // namespace
}  // namespace talvora::http
