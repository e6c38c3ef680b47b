// A patient's whole road through the service, request by request, exactly as a client sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/api_fixture.hpp"

namespace talvora::test {
namespace {

using ApiJourneyTest = ApiTest;

// The steps form one chain: the token from the login authorises each later request, and the
// appointment booked first is the one viewed, moved twice and cancelled. Ids are written out as 1,
// so the test needs tables whose numbering starts afresh, and a request added or reordered here
// also changes the expected bodies and the log list at the end.
TEST_F(ApiJourneyTest, PatientRegistersSignsInAndManagesAnAppointment) {
    const HttpResponse registered = Register("Ana Souza", "ana@example.com", "s3cret!");
    EXPECT_EQ(registered.status, 201);
    EXPECT_EQ(registered.body, answer::kRegistered);
    EXPECT_EQ(registered.Header("Content-Type"), "application/json");

    const HttpResponse signedIn = Login("ana@example.com", "s3cret!");
    EXPECT_EQ(signedIn.status, 200);
    const auto token = TokenOf(signedIn);
    // Fatal, unlike the checks around it: the later steps dereference the token, which is
    // undefined for an empty optional.
    ASSERT_TRUE(token.has_value()) << signedIn.body;

    const HttpResponse booked = Book(*token, "2030-06-01T10:00:00-03:00");
    EXPECT_EQ(booked.status, 201);
    EXPECT_EQ(booked.body, answer::kBooked);

    // The instant is kept and written back in UTC.
    const HttpResponse listed = CallWithToken("GET", "/appointments", *token);
    EXPECT_EQ(listed.status, 200);
    // Bodies are compared byte for byte, so key order, spacing and the final newline count. 10:00
    // at -03:00 comes back as 13:00Z.
    EXPECT_EQ(listed.body,
              "[{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T13:00:00Z\"}]\n");

    const HttpResponse viewed = CallWithToken("GET", "/appointments/1", *token);
    EXPECT_EQ(viewed.status, 200);
    EXPECT_EQ(viewed.body, "{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T13:00:00Z\"}\n");

    const HttpResponse put = Reschedule("PUT", *token, 1, "2030-06-02T09:30:00Z");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, answer::kRescheduled);
    // The answer to a rescheduling is a fixed text without the date, so only reading the
    // appointment again shows that the new instant was stored.
    EXPECT_EQ(CallWithToken("GET", "/appointments/1", *token).body,
              "{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-02T09:30:00Z\"}\n");

    // An offset ahead of UTC is subtracted: 08:15 at +01:00 is listed as 07:15Z.
    const HttpResponse patch = Reschedule("PATCH", *token, 1, "2030-06-03T08:15:00+01:00");
    EXPECT_EQ(patch.status, 200);
    EXPECT_EQ(patch.body, answer::kRescheduled);
    EXPECT_EQ(CallWithToken("GET", "/appointments", *token).body,
              "[{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-03T07:15:00Z\"}]\n");

    const HttpResponse cancelled = CallWithToken("DELETE", "/appointments/1", *token);
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, answer::kCancelled);

    const HttpResponse empty = CallWithToken("GET", "/appointments", *token);
    // A patient with no appointments left gets 404, not 200 with an empty array.
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.body, answer::kAppointmentNotFound);
    // Counting rows shows that cancelling removed the record itself and did not merely hide it
    // from the listing.
    EXPECT_EQ(Rows("appointment"), 0);

    // Every request was logged on a line of its own. Each came on a connection of its own, and
    // lines of different connections may be written in either order.
    std::vector<LoggedRequest> expected{
        {"POST", "/register", 201},      {"POST", "/login", 200},
        {"POST", "/appointments", 201},  {"GET", "/appointments", 200},
        {"GET", "/appointments/1", 200}, {"PUT", "/appointments/1", 200},
        {"GET", "/appointments/1", 200}, {"PATCH", "/appointments/1", 200},
        {"GET", "/appointments", 200},   {"DELETE", "/appointments/1", 200},
        {"GET", "/appointments", 404},
    };
    std::vector<LoggedRequest> logged = RequestLogs(expected.size());
    // Sorting both sides drops the order but keeps repeats: GET /appointments with 200 must still
    // appear exactly twice.
    std::ranges::sort(logged);
    std::ranges::sort(expected);
    EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace talvora::test
