/*
 * Runs JSON and JSONList against contexts that write into a recording sink, then compares the raw
 * HTTP/1.1 bytes and the number of writes. Most tests build a fresh harness for each request, so
 * nothing carries over between them; the last one shares a single sink among several contexts to
 * stand for one connection. JSON serves as the reference for JSONList, whose output must be the
 * same bytes.
 */
#include "internal/platform/http/routing/json_answer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/dto/auth_dto.hpp"
#include "internal/domain/entities/appointment.hpp"
#include "internal/domain/entities/patient.hpp"
#include "internal/platform/http/routing/request_target.hpp"
#include "internal/platform/http/transport/message.hpp"
#include "support/context_harness.hpp"

namespace talvora::http {
namespace {

using test::ContextHarness;
using test::JsonAnswer;
using test::RunTask;

// Both bodies end in a newline, which counts towards Content-Length. The date is what a default
// DateTime encodes to.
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
    // The key's presence decides and its value is ignored, so pretty=false still indents. The key
    // is case-sensitive, and pretty as a value does not count.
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
        EXPECT_TRUE(error.ok()) << c.target;
        EXPECT_EQ(harness.Written(), JsonAnswer("HTTP/1.1 201 Created", c.body)) << c.target;
        // Head and body reach the sink together in one write.
        EXPECT_EQ(harness.Sink().Writes(), 1U) << c.target;
    }
}

// A long list is written in pieces with the thread free between them, and the bytes are those
// of the whole list written at once.
TEST(JsonAnswerTest, ALongListIsWrittenInPiecesWithTheSameBytes) {
    std::vector<entities::Appointment> appointments;
    for (std::int64_t i = 0; i < 5000; ++i) {
        // Each item has its own id and time, so a lost, repeated or swapped item shows up in the
        // byte comparison. The offset of -10800 seconds is three hours behind UTC.
        appointments.push_back({i, 7, datetime::DateTime::FromUnix(1900000000 + i, 0, -10800)});
    }
    for (const std::string target : {"/a", "/a?pretty"}) {
        ContextHarness whole(test::RequestSpec("GET", target));
        ASSERT_TRUE(RunTask(JSON(whole.Ctx(), 200, appointments)).ok());

        ContextHarness pieces(test::RequestSpec("GET", target));
        boost::asio::io_context io;
        bool written = false;
        int othersRan = 0;
        // Starts at -1 so that the check below also fails if the writing coroutine never gets to
        // its end.
        int othersRanWhileWriting = -1;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // EXPECT is needed here: ASSERT uses a plain return, which a coroutine does not
                // allow. It also lets the body go on to set written after a failure, without which
                // the other coroutine would loop forever.
                EXPECT_TRUE((co_await JSONList(pieces.Ctx(), 200, appointments)).ok());
                othersRanWhileWriting = othersRan;
                written = true;
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Competes for the same thread and counts its turns. It can only advance while the
                // writer is suspended, and it ends once the writer is done.
                while (!written) {
                    ++othersRan;
                    co_await async::Yield();
                }
            },
            boost::asio::detached);
        // One thread runs both coroutines, so the shared flag and counters need no
        // synchronization. The call returns when both have ended, which keeps the locals they
        // capture by reference alive long enough.
        io.run();
        EXPECT_EQ(pieces.Written(), whole.Written()) << target;
        // The pieces are not separate sink writes: the thread is given up along the way, yet the
        // sink sees a single write.
        EXPECT_EQ(pieces.Sink().Writes(), 1U);
        // A writer that never suspended would leave this count at 0, since it was spawned first.
        EXPECT_GE(othersRanWhileWriting, 2) << target;
    }
}

TEST(JsonAnswerTest, HeadSendsTheLengthButNoBody) {
    ContextHarness harness(test::RequestSpec("HEAD", "/a"));
    ASSERT_TRUE(RunTask(JSON(harness.Ctx(), 200, dto::LoginResponse{"tok"})).ok());
    // The length is that of the body a GET would get: {"token":"tok"} is 15 bytes and the newline
    // makes 16.
    EXPECT_EQ(harness.Written(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n");
}

TEST(JsonAnswerTest, KeepsAContentTypeAlreadySet) {
    ContextHarness harness(test::RequestSpec("GET", "/a"));
    harness.Ctx().SetHeader("Content-Type", "application/vnd.x+json");
    ASSERT_TRUE(RunTask(JSON(harness.Ctx(), 200, dto::LoginResponse{"tok"})).ok());
    EXPECT_EQ(
        harness.Written(),
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.x+json\r\nContent-Length: 16\r\n\r\n"
        R"({"token":"tok"})"
        "\n");
}

// Encoding has to succeed before the status is recorded or anything is sent. That way a failure
// leaves the response uncommitted.
TEST(JsonAnswerTest, EncodingFailureWritesNothing) {
    ContextHarness harness(test::RequestSpec("GET", "/a"));
    entities::Patient patient;
    patient.CreatedAt = datetime::DateTime::FromUnix(253402300800, 0, 0);  // 10000-01-01T00:00:00Z
    const Error error = RunTask(JSON(harness.Ctx(), 201, patient));
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(harness.Sink().Writes(), 0U);
    EXPECT_FALSE(harness.Ctx().Response().committed);
    EXPECT_EQ(harness.Ctx().Response().status, 200);  // the default: 201 was never recorded
}

// A connection builds every answer's head in the same buffer: an answer must carry none of an
// earlier, longer head's bytes, also after a head too large to keep.
TEST(JsonAnswerTest, AnswersOnOneConnectionCarryOnlyTheirOwnHead) {
    struct Case {
        std::string_view name;
        std::size_t echoed;  // the length of an extra header's value
    };
    // The order of the rows matters, since each one runs on what the previous head left behind:
    // the short heads after 300 and 4000 extra bytes are the ones that would expose stale bytes.
    constexpr auto kCases = std::to_array<Case>({
        {"first head", 0},
        {"same head again", 0},
        {"longer head", 300},
        {"short head after a longer one", 0},
        {"head larger than the kept room", 4000},
        {"short head after a dropped one", 0},
    });
    test::RecordingSink sink;
    const ErrorHook hook = [](Error, Context&) -> boost::asio::awaitable<void> { co_return; };
    for (const auto& row : kCases) {
        // The sink keeps the bytes of all rows, so this offset marks where the present answer
        // begins.
        const std::size_t before = sink.Bytes().size();
        RequestFacts facts;
        facts.target = *ParseRequestTarget("/a");
        Context request(RequestMessage(boost::beast::http::verb::get, "/a", 11), std::move(facts),
                        sink, hook, async::CancelToken::Background());
        const std::string echoed(row.echoed, 'x');
        if (!echoed.empty()) {
            request.SetHeader("X-Echo", echoed);
        }
        ASSERT_TRUE(RunTask(JSON(request, 200, dto::LoginResponse{"tok"})).ok()) << row.name;
        // Headers come out in the order they were set: X-Echo is added before the call,
        // Content-Type by JSON itself, and Content-Length closes the head.
        const std::string expectedHead =
            echoed.empty()
                ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                : "HTTP/1.1 200 OK\r\nX-Echo: " + echoed + "\r\nContent-Type: application/json\r\n";
        EXPECT_EQ(test::WithoutDate(sink.Bytes().substr(before)),
                  expectedHead + "Content-Length: 16\r\n\r\n{\"token\":\"tok\"}\n")
            << row.name;
    }
}

}  // namespace
}  // namespace talvora::http
