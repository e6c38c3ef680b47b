/*
 * Checks how ErrorHandler turns an error into an HTTP answer. Each case runs it on a fresh request
 * context and compares the complete bytes sent, status line included. The kind of error decides
 * the status, the text and the order of the JSON members, while the query decides the indentation.
 * A second test calls it twice on one context to show that an answer already sent is not touched.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/middleware/error_middleware.hpp"
#include "internal/platform/http/routing/status_error.hpp"
#include "internal/utils/errors.hpp"
#include "support/context_harness.hpp"

namespace talvora::middleware {
namespace {

using test::ContextHarness;
using test::JsonAnswer;
using test::RunTask;

TEST(ErrorHandlerTest, AnswersEachKindOfError) {
    // The target matters only for its query, and the name appears only in failure messages.
    struct Case {
        std::string_view name;
        std::string target;
        Error error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"catalogue entry: message first", "/a", utils::ErrInvalidToken,
         JsonAnswer("HTTP/1.1 401 Unauthorized",
                    "{\"message\":\"Token inv\xc3\xa1lido ou expirado\",\"code\":401}\n")},
        {"status error: code first, inner cause hidden", "/a",
         http::NewStatusError(404, MakeError("no route for /a")),
         JsonAnswer("HTTP/1.1 404 Not Found", R"({"code":404,"message":"Not Found"})"
                                              "\n")},
        {"status error with its own message", "/a", http::StatusError{400, "bad <input>", {}},
         JsonAnswer("HTTP/1.1 400 Bad Request", R"({"code":400,"message":"bad \u003cinput\u003e"})"
                                                "\n")},
        {"anything else: generic 500, not the catalogue's text", "/a",
         MakeError("pq: connection refused"),
         JsonAnswer("HTTP/1.1 500 Internal Server Error",
                    R"({"code":500,"message":"Internal server error"})"
                    "\n")},
        {"catalogue entry, pretty", "/a?pretty", utils::ErrForbidden,
         JsonAnswer("HTTP/1.1 403 Forbidden",
                    "{\n  \"message\": \"Voc\xc3\xaa n\xc3\xa3o tem permiss\xc3\xa3o para acessar "
                    "este recurso.\",\n  \"code\": 403\n}\n")},
        {"generic, pretty", "/a?pretty", MakeError("boom"),
         JsonAnswer("HTTP/1.1 500 Internal Server Error",
                    "{\n  \"code\": 500,\n  \"message\": \"Internal server error\"\n}\n")},
    };
    for (const auto& c : cases) {
        // A new context for each case is needed, because a context that has answered once ignores
        // later errors.
        ContextHarness harness(test::RequestSpec("GET", c.target));
        RunTask(ErrorHandler(c.error, harness.Ctx()));
        EXPECT_EQ(harness.Written(), c.expected) << c.name;
        // Head and body must go out together in a single write.
        EXPECT_EQ(harness.Sink().Writes(), 1U) << c.name;
    }
}

TEST(ErrorHandlerTest, LeavesACommittedAnswerAlone) {
    ContextHarness harness(test::RequestSpec("GET", "/a"));
    RunTask(ErrorHandler(utils::ErrAppointmentNotFound, harness.Ctx()));
    const std::string first = harness.Sink().Bytes();
    // Without this, two empty outputs would compare equal below and the test would pass with
    // nothing sent.
    ASSERT_FALSE(first.empty());

    // On a fresh context this error would give a 500; here the first answer's bytes, write count
    // and status 404 must all remain.
    RunTask(ErrorHandler(MakeError("late failure"), harness.Ctx()));
    EXPECT_EQ(harness.Sink().Bytes(), first);
    EXPECT_EQ(harness.Sink().Writes(), 1U);
    EXPECT_EQ(harness.Ctx().Response().status, 404);
}

}  // namespace
}  // namespace talvora::middleware
