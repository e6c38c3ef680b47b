/*
 * Checks the JSON function, which encodes a value and sends it as a complete HTTP answer with the
 * given status. The value is encoded before anything is recorded or written, so a failure leaves
 * the response untouched and an error can still be answered. The tests compare the exact bytes for
 * plain and indented bodies, HEAD requests and a content type set beforehand.
 */
#include "internal/platform/http/json_answer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "internal/application/dto/auth_dto.hpp"
#include "internal/domain/entities/appointment.hpp"
#include "internal/domain/entities/patient.hpp"
#include "support/context_harness.hpp"

namespace talvora::http {
namespace {

using test::ContextHarness;
using test::JsonAnswer;
using test::RunTask;

// Both forms end with a newline, which is part of the body and counts towards Content-Length.
constexpr std::string_view kCompact =
    R"({"id":1,"patient_id":2,"date_time":"0001-01-01T00:00:00Z"})"
    "\n";
constexpr std::string_view kPretty =
    "{\n"
    "  \"id\": 1,\n"
    "  \"patient_id\": 2,\n"
    "  \"date_time\": \"0001-01-01T00:00:00Z\"\n"
    "}\n";

TEST(JsonAnswerTest, IndentsOnlyForTheExactPrettyKey) {
    struct Case {
        std::string_view target;
        std::string_view body;
    };
    // Only the presence of a key spelled exactly "pretty" matters: its value is ignored, so
    // pretty=false still indents. Another letter case, or the word as a value, does not.
    constexpr auto kCases = std::to_array<Case>({
        {"/a", kCompact},
        {"/a?pretty", kPretty},
        {"/a?x=1&pretty=false", kPretty},
        {"/a?Pretty", kCompact},
        {"/a?PRETTY=1", kCompact},
        {"/a?x=pretty", kCompact},
    });
    const entities::Appointment appointment{1, 2, {}};
    for (const auto& c : kCases) {
        ContextHarness harness(test::RequestSpec("GET", std::string(c.target)));
        const Error error = RunTask(JSON(harness.Ctx(), 201, appointment));
        EXPECT_FALSE(error) << c.target;
        EXPECT_EQ(harness.Written(), JsonAnswer("HTTP/1.1 201 Created", c.body)) << c.target;
        EXPECT_EQ(harness.Sink().Writes(), 1U) << c.target;
    }
}

// The length is that of the body a GET would send: {"token":"tok"} is 15 bytes, and the newline
// makes 16.
TEST(JsonAnswerTest, HeadSendsTheLengthButNoBody) {
    ContextHarness harness(test::RequestSpec("HEAD", "/a"));
    ASSERT_FALSE(RunTask(JSON(harness.Ctx(), 200, dto::LoginResponse{"tok"})));
    EXPECT_EQ(harness.Written(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n");
}

TEST(JsonAnswerTest, KeepsAContentTypeAlreadySet) {
    ContextHarness harness(test::RequestSpec("GET", "/a"));
    // Must be set before JSON runs, which fills in application/json only when no content type is
    // there.
    harness.Ctx().SetHeader("Content-Type", "application/vnd.x+json");
    ASSERT_FALSE(RunTask(JSON(harness.Ctx(), 200, dto::LoginResponse{"tok"})));
    EXPECT_EQ(
        harness.Written(),
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.x+json\r\nContent-Length: 16\r\n\r\n"
        R"({"token":"tok"})"
        "\n");
}

TEST(JsonAnswerTest, EncodingFailureWritesNothing) {
    ContextHarness harness(test::RequestSpec("GET", "/a"));
    entities::Patient patient;
    // The first second after year 9999, which the four-digit year of the timestamp format cannot
    // express, so encoding the patient fails.
    patient.CreatedAt = datetime::DateTime::FromUnix(253402300800, 0, 0);  // 10000-01-01T00:00:00Z
    const Error error = RunTask(JSON(harness.Ctx(), 201, patient));
    EXPECT_TRUE(error);
    EXPECT_EQ(harness.Sink().Writes(), 0U);
    EXPECT_FALSE(harness.Ctx().Response().committed);
    EXPECT_EQ(harness.Ctx().Response().status, 200);  // the default: 201 was never recorded
}

}  // namespace
}  // namespace talvora::http
