// What clients get for every route, method and path the service knows or does not know, with
// and without a token, and for every form of the Authorization header the guard refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/jwt.hpp"
#include "support/api_fixture.hpp"

namespace talvora::test {
namespace {

using RoutesTest = ApiTest;

TEST_F(RoutesTest, WhatClientsGet) {
    // Nobody is registered: tokens for patients that were never stored still pass the guard.
    const std::string token = MintToken(7);
    const std::string bearer = Bearer(token);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Issued 25 hours ago, so expired an hour ago.
    const std::string expired = MintToken(7, now - 25 * 60 * 60);
    // Well formed and current, but signed with a key the service does not hold.
    const auto signedElsewhere = utils::GenerateJWT(7, "another-secret");
    ASSERT_TRUE(signedElsewhere) << signedElsewhere.error().message();
    const std::string& foreign = *signedElsewhere;

    struct Row {
        std::string name;
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        int status;
        // The exact body; for HEAD the body withheld, whose length Content-Length still gives.
        // None: no body at all.
        std::optional<std::string_view> answer;
    };
    std::vector<Row> rows{
        // Registration and sign-in are never guarded.
        {"register ignores garbage",
         "POST",
         "/register",
         {"Authorization: Bearer x"},
         400,
         answer::kValidationFailed},
        {"sign-in ignores garbage",
         "POST",
         "/login",
         {"Authorization: Bearer x"},
         401,
         answer::kInvalidCredentials},
        // The six appointment routes want a token.
        {"book", "POST", "/appointments", {}, 401, answer::kInvalidToken},
        {"list", "GET", "/appointments", {}, 401, answer::kInvalidToken},
        {"view", "GET", "/appointments/1", {}, 401, answer::kInvalidToken},
        {"reschedule", "PUT", "/appointments/1", {}, 401, answer::kInvalidToken},
        {"reschedule in part", "PATCH", "/appointments/1", {}, 401, answer::kInvalidToken},
        {"cancel", "DELETE", "/appointments/1", {}, 401, answer::kInvalidToken},
        // Preflight needs no token, whatever the path.
        {"preflight of a route", "OPTIONS", "/appointments/1", {}, 204, std::nullopt},
        {"preflight of sign-in", "OPTIONS", "/login", {}, 204, std::nullopt},
        {"preflight of nothing", "OPTIONS", "/nothing/at/all", {}, 204, std::nullopt},
        {"preflight of the server", "OPTIONS", "*", {}, 204, std::nullopt},
        // The server itself as target is no route and no guarded path.
        {"asterisk form", "GET", "*", {}, 404, answer::kNotFound},
        // A valid token of a patient who does not exist: the guard admits it.
        {"unknown patient lists",
         "GET",
         "/appointments",
         {bearer},
         404,
         answer::kAppointmentNotFound},
        // The id parameter takes the rest of the path; the database cannot read "7/x".
        {"id with a slash", "GET", "/appointments/7/x", {bearer}, 500, answer::kInternalServer},
    };
    // Authorization forms the guard refuses: only "Bearer", one blank and a valid token pass.
    const std::vector<std::pair<std::string, std::string>> refusedForms{
        {"scheme alone", "Authorization: Bearer"},
        {"lower-case scheme", "Authorization: bearer " + token},
        {"two blanks", "Authorization: Bearer  " + token},
        {"tab", "Authorization: Bearer\t" + token},
        {"extra word", bearer + " extra"},
        {"token without scheme", "Authorization: " + token},
        {"expired token", Bearer(expired)},
        {"token cut short", Bearer(token.substr(0, token.size() - 2))},
        {"token of another key", Bearer(foreign)},
    };
    for (const auto& [name, header] : refusedForms) {
        rows.push_back({name, "GET", "/appointments", {header}, 401, answer::kInvalidToken});
    }
    // Paths and methods without a route: refused by the guard without a token, not found with
    // one. Never "method not allowed".
    const std::vector<std::pair<std::string, std::string>> unrouted{
        {"GET", "/register"},        {"GET", "/login"},
        {"PUT", "/appointments"},    {"POST", "/appointments/7"},
        {"HEAD", "/appointments"},   {"GET", "/appointments/"},
        {"GET", "/register/"},       {"GET", "/"},
        {"GET", "/nothing"},         {"get", "/appointments"},
        {"DELETE", "/appointments"},
    };
    for (const auto& [method, target] : unrouted) {
        rows.push_back({method + " " + target + " without a token",
                        method,
                        target,
                        {},
                        401,
                        answer::kInvalidToken});
        rows.push_back({method + " " + target + " with a token",
                        method,
                        target,
                        {bearer},
                        404,
                        answer::kNotFound});
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpConnection connection = Connect();
        std::vector<std::string> headers = row.headers;
        headers.emplace_back("Connection: close");
        const bool head = row.method == "HEAD";
        const HttpResponse response =
            connection.Exchange(MakeRequest(row.method, row.target, headers), head);
        EXPECT_EQ(response.status, row.status);
        EXPECT_NE(response.status, 405);
        EXPECT_FALSE(response.Has("Allow")) << response.Header("Allow").value_or("");
        if (!row.answer) {
            EXPECT_EQ(response.body, "");
        } else if (head) {
            EXPECT_EQ(response.Header("Content-Length"), std::to_string(row.answer->size()));
            EXPECT_EQ(response.Header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(response.body, *row.answer);
            EXPECT_EQ(response.Header("Content-Type"), "application/json");
        }
        // Nothing follows the answer, a HEAD answer's withheld body included.
        EXPECT_EQ(connection.ReadUntilClose(), "");
    }

    // The row with a slash reached the lookup, which carried the whole rest of the path.
    EXPECT_NE(Service().Stderr().find("\"7/x\""), std::string::npos) << Service().Stderr();
    EXPECT_EQ(RequestLogs(rows.size()).size(), rows.size());
}

}  // namespace
}  // namespace talvora::test
