#include "internal/platform/http/routing/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/routes/route_table.hpp"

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

// What a request to the service's route table reaches: an entry of the table by its endpoint
// (with the request's own method), one of the not-found routes the guarded group adds, or
// nothing at all.
enum class Reached { Entry, RootNotFound, WildcardNotFound, Nothing };

struct ServiceCase {
    std::string_view method;
    std::string_view path;
    Reached reached;
    std::optional<routes::Endpoint> endpoint;  // for Reached::Entry
    std::vector<std::string> values;
};

ServiceCase Finds(std::string_view method, std::string_view path, routes::Endpoint endpoint,
                  std::vector<std::string> values = {}) {
    return {method, path, Reached::Entry, endpoint, std::move(values)};
}

ServiceCase Finds(std::string_view method, std::string_view path, Reached reached,
                  std::vector<std::string> values = {}) {
    return {method, path, reached, std::nullopt, std::move(values)};
}

// The service's own table, registered as InitRoutes registers it: ids are positions in
// routes::kRouteTable, then the group's not-found routes at "" and "/*".
TEST(RouterTest, ServiceRouteTable) {
    using routes::Endpoint;
    using routes::kRouteTable;
    const std::size_t rootNotFound = kRouteTable.size();
    const std::size_t wildcardNotFound = kRouteTable.size() + 1;
    Router router;
    for (std::size_t i = 0; i < kRouteTable.size(); ++i) {
        router.Add(kRouteTable[i].method, kRouteTable[i].pattern, i);
    }
    router.Add(kNotFound, "", rootNotFound);
    router.Add(kNotFound, "/*", wildcardNotFound);

    const std::vector<ServiceCase> cases{
        Finds("POST", "/register", Endpoint::Register),
        Finds("POST", "/login", Endpoint::Login),
        Finds("POST", "/appointments", Endpoint::CreateAppointment),
        Finds("GET", "/appointments", Endpoint::ListAppointments),
        Finds("GET", "/appointments/7", Endpoint::AppointmentByID, {"7"}),
        Finds("PUT", "/appointments/7", Endpoint::UpdateAppointment, {"7"}),
        Finds("PATCH", "/appointments/7", Endpoint::UpdateAppointment, {"7"}),
        Finds("DELETE", "/appointments/7", Endpoint::DeleteAppointment, {"7"}),
        // A parameter ending its pattern takes the rest of the path.
        Finds("GET", "/appointments/7/x", Endpoint::AppointmentByID, {"7/x"}),
        Finds("GET", "/appointments/7/", Endpoint::AppointmentByID, {"7/"}),
        // The empty pattern is "/", so only "/" itself reaches it.
        Finds("GET", "/", Reached::RootNotFound),
        Finds("DELETE", "/", Reached::RootNotFound),
        // Known paths under other methods: only "/*" matches the path.
        Finds("GET", "/register", Reached::WildcardNotFound, {"register"}),
        Finds("PUT", "/appointments", Reached::WildcardNotFound, {"appointments"}),
        Finds("HEAD", "/appointments", Reached::WildcardNotFound, {"appointments"}),
        Finds("POST", "/appointments/7", Reached::WildcardNotFound, {"appointments/7"}),
        Finds("OPTIONS", "/login", Reached::WildcardNotFound, {"login"}),
        // The parameter never matches an empty rest.
        Finds("GET", "/appointments/", Reached::WildcardNotFound, {"appointments/"}),
        Finds("GET", "/nowhere/else", Reached::WildcardNotFound, {"nowhere/else"}),
        // Methods are compared exactly.
        Finds("get", "/appointments", Reached::WildcardNotFound, {"appointments"}),
        Finds("Post", "/register", Reached::WildcardNotFound, {"register"}),
        // The router does not strip queries; callers hand it the path.
        Finds("POST", "/register?x=1", Reached::WildcardNotFound, {"register?x=1"}),
        Finds("GET", "/Appointments", Reached::WildcardNotFound, {"Appointments"}),
        // Paths not starting with "/" match no pattern.
        Finds("GET", "", Reached::Nothing),
        Finds("OPTIONS", "*", Reached::Nothing),
        Finds("GET", "appointments", Reached::Nothing),
    };
    std::vector<bool> entryReached(kRouteTable.size(), false);
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " \"" + std::string(c.path) + "\"");
        const Router::Found found = router.Find(c.method, c.path);
        switch (c.reached) {
            case Reached::Nothing:
                EXPECT_EQ(found.id, std::nullopt);
                continue;
            case Reached::RootNotFound:
                EXPECT_EQ(found.id, rootNotFound);
                break;
            case Reached::WildcardNotFound:
                EXPECT_EQ(found.id, wildcardNotFound);
                break;
            case Reached::Entry:
                ASSERT_TRUE(found.id && *found.id < kRouteTable.size());
                EXPECT_EQ(kRouteTable[*found.id].method, c.method);
                EXPECT_EQ(kRouteTable[*found.id].endpoint, c.endpoint);
                entryReached[*found.id] = true;
                break;
        }
        EXPECT_EQ(found.values, c.values);
    }
    // A route added to the table needs a case here too.
    for (std::size_t i = 0; i < kRouteTable.size(); ++i) {
        EXPECT_TRUE(entryReached[i])
            << "no case reaches " << kRouteTable[i].method << " " << kRouteTable[i].pattern;
    }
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
