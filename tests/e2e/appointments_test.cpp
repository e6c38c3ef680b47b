// Booking, viewing, rescheduling and cancelling over the real binary: refusals, clashes,
// ownership, precision, races, and what happens when a client leaves mid-request.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/api_fixture.hpp"
#include "support/run_async.hpp"

namespace talvora::test {
namespace {

using AppointmentsTest = ApiTest;
using test::PollUntil;

constexpr std::string_view kJson = "Content-Type: application/json";
constexpr std::string_view kFirstInstant = "2030-06-01T13:00:00Z";

TEST_F(AppointmentsTest, BookingsItCannotAcceptStoreNothing) {
    const std::string token = SeedPatient("ana@example.com");
    struct Case {
        std::string_view name;
        std::vector<std::string> headers;
        std::string body;
        std::string_view answer;
    };
    const std::vector<Case> cases{
        // Nothing to read leaves the date-time unset.
        {"no body", {}, "", answer::kInvalidDateTime},
        {"a body without a content type",
         {},
         R"({"date_time":"2030-06-01T10:00:00Z"})",
         answer::kValidationFailed},
        {"not a date-time",
         {std::string(kJson)},
         R"({"date_time":"soon"})",
         answer::kValidationFailed},
        {"one second ago",
         {std::string(kJson)},
         R"({"date_time":")" + FromNow(-1s) + R"("})",
         answer::kPastAppointment},
        {"the zero instant",
         {std::string(kJson)},
         R"({"date_time":"0001-01-01T00:00:00Z"})",
         answer::kInvalidDateTime},
        {"no date-time", {std::string(kJson)}, R"({"patient_id":1})", answer::kInvalidDateTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers = c.headers;
        headers.push_back(Bearer(token));
        const HttpResponse response = Call("POST", "/appointments", headers, c.body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, c.answer);
    }
    EXPECT_EQ(Rows("appointment"), 0);
}

// The patient id a body names, in JSON or XML, is not the one the booking is stored for.
TEST_F(AppointmentsTest, BookingAlwaysBelongsToTheCaller) {
    const std::string ana = SeedPatient("ana@example.com");
    const std::string bia = SeedPatient("bia@example.com");
    const HttpResponse json = CallJson("POST", "/appointments", ana,
                                       R"({"patient_id":2,"date_time":"2030-06-01T13:00:00Z"})");
    EXPECT_EQ(json.status, 201);
    EXPECT_EQ(json.body, answer::kBooked);
    const HttpResponse xml =
        Call("POST", "/appointments", {"Content-Type: application/xml", Bearer(ana)},
             "<appointment><PatientID>2</PatientID>"
             "<DateTime>2030-06-02T10:00:00+02:00</DateTime></appointment>");
    EXPECT_EQ(xml.status, 201);
    EXPECT_EQ(xml.body, answer::kBooked);

    EXPECT_EQ(CallWithToken("GET", "/appointments", ana).body,
              "[{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T13:00:00Z\"},"
              "{\"id\":2,\"patient_id\":1,\"date_time\":\"2030-06-02T08:00:00Z\"}]\n");
    const HttpResponse theirs = CallWithToken("GET", "/appointments", bia);
    EXPECT_EQ(theirs.status, 404);
    EXPECT_EQ(theirs.body, answer::kAppointmentNotFound);
    EXPECT_EQ(Side().Int("SELECT count(*) FROM appointment WHERE patient_id = 1"), 2);
}

// A patient holds one appointment per instant, however the instant is written; another patient
// may hold the same one.
TEST_F(AppointmentsTest, ClashesAreJudgedByInstant) {
    const std::string ana = SeedPatient("ana@example.com");
    const std::string bia = SeedPatient("bia@example.com");
    EXPECT_EQ(Book(ana, "2030-06-01T10:00:00-03:00").status, 201);

    const HttpResponse again = Book(ana, "2030-06-01T10:00:00-03:00");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, answer::kAppointmentConflict);
    const HttpResponse inUtc = Book(ana, kFirstInstant);
    EXPECT_EQ(inUtc.status, 409);
    EXPECT_EQ(inUtc.body, answer::kAppointmentConflict);

    const HttpResponse other = Book(bia, kFirstInstant);
    EXPECT_EQ(other.status, 201);
    EXPECT_EQ(other.body, answer::kBooked);
    EXPECT_EQ(Rows("appointment"), 2);
}

TEST_F(AppointmentsTest, AnotherPatientsAppointmentIsForbidden) {
    const std::string ana = SeedPatient("ana@example.com");
    const std::string bia = SeedPatient("bia@example.com");
    ASSERT_EQ(Book(ana, kFirstInstant).status, 201);

    for (const std::string_view method : {"GET", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        const HttpResponse response =
            CallJson(method, "/appointments/1", bia, R"({"date_time":"2030-07-01T10:00:00Z"})");
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.body, answer::kForbidden);
    }
    // Still Ana's, untouched.
    const HttpResponse mine = CallWithToken("GET", "/appointments/1", ana);
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body, "{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T13:00:00Z\"}\n");
}

// An id that is not a number fails the lookup in the database: a server failure when viewing,
// nothing to touch when rescheduling or cancelling.
TEST_F(AppointmentsTest, IdThatIsNotANumber) {
    const std::string ana = SeedPatient("ana@example.com");
    const HttpResponse viewed = CallWithToken("GET", "/appointments/abc", ana);
    EXPECT_EQ(viewed.status, 500);
    EXPECT_EQ(viewed.body, answer::kInternalServer);

    const HttpResponse putAbc =
        CallJson("PUT", "/appointments/abc", ana, R"({"date_time":"2030-07-01T10:00:00Z"})");
    EXPECT_EQ(putAbc.status, 404);
    EXPECT_EQ(putAbc.body, answer::kAppointmentNotFound);

    const HttpResponse cancelled = CallWithToken("DELETE", "/appointments/abc", ana);
    EXPECT_EQ(cancelled.status, 404);
    EXPECT_EQ(cancelled.body, answer::kAppointmentNotFound);
}

// Under a statement time-out set on the database and a lock held on the appointment table,
// bookings, reschedulings, cancellings and listings sent together are each answered; a lookup
// that timed out is no "not found"; once the lock goes, no session is left in the middle of a
// statement and the service serves as before.
TEST_F(AppointmentsTest, UnderATimeOutAndATableLockEveryRequestIsAnswered) {
    const std::string ana = SeedPatient("ana@example.com");
    ASSERT_EQ(Book(ana, kFirstInstant).status, 201);
    const std::string id = Side().Value("SELECT max(id)::text FROM appointment");
    const std::string database = Side().Value("SELECT current_database()");
    const auto restartSessions = [&] {
        Side().Exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
            "current_database() AND pid <> pg_backend_pid()");
        ASSERT_TRUE(PollUntil([&] {
            return Side().Int(
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                       "current_database() AND pid <> pg_backend_pid()") == 0;
        }));
    };
    Side().Exec("ALTER DATABASE \"" + database + "\" SET statement_timeout = '300ms'");
    restartSessions();  // the service's sessions start anew with it
    std::vector<std::string> requests;
    std::vector<std::string> kinds;
    const auto add = [&](std::string kind, std::string request) {
        kinds.push_back(std::move(kind));
        requests.push_back(std::move(request));
    };
    for (int i = 0; i < 8; ++i) {
        add("book",
            MakeRequest("POST", "/appointments", {std::string(kJson), Bearer(ana)},
                        R"({"date_time":"2031-0)" + std::to_string(i + 1) + R"(-01T10:00:00Z"})"));
        add("list", MakeRequest("GET", "/appointments", {Bearer(ana)}, ""));
    }
    for (int i = 0; i < 4; ++i) {
        add("reschedule",
            MakeRequest("PUT", "/appointments/" + id, {std::string(kJson), Bearer(ana)},
                        R"({"date_time":"2032-01-01T10:00:00Z"})"));
        add("cancel", MakeRequest("DELETE", "/appointments/" + id, {Bearer(ana)}, ""));
    }
    std::vector<HttpResponse> answers;
    {
        TableLock lock(Db().ConnInfo(), "appointment");
        answers = SendAtOnce(requests);
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(kinds[i] + " " + std::to_string(i));
        EXPECT_EQ(answers[i].status, 500);
        EXPECT_EQ(answers[i].body, answer::kInternalServer);
    }
    Side().Exec("ALTER DATABASE \"" + database + "\" RESET statement_timeout");
    restartSessions();
    EXPECT_TRUE(PollUntil([&] {
        return Side().Int(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND pid <> pg_backend_pid() AND state = 'active'") == 0;
    }));
    EXPECT_EQ(Reschedule("PUT", ana, std::stoll(id), "2032-01-01T10:00:00Z").status, 200);
    EXPECT_EQ(CallWithToken("DELETE", "/appointments/" + id, ana).status, 200);
}

TEST_F(AppointmentsTest, ReschedulingJudgesTheBodyFirstThenTheAppointment) {
    const std::string ana = SeedPatient("ana@example.com");
    ASSERT_EQ(Book(ana, kFirstInstant).status, 201);
    ASSERT_EQ(Book(ana, "2030-06-02T13:00:00Z").status, 201);
    struct Case {
        std::string_view name;
        std::string target;
        std::string body;
        int status;
        std::string_view answer;
    };
    const std::vector<Case> cases{
        // Appointment 99 does not exist, yet the body is what is refused.
        {"unreadable body", "/appointments/99", R"({"date_time":"soon"})", 400,
         answer::kValidationFailed},
        {"no date-time", "/appointments/99", "{}", 400, answer::kInvalidDateTime},
        {"past date-time", "/appointments/99", R"({"date_time":")" + FromNow(-1s) + R"("})", 400,
         answer::kPastAppointment},
        {"missing appointment", "/appointments/99", R"({"date_time":"2030-07-01T10:00:00Z"})", 404,
         answer::kAppointmentNotFound},
        {"the instant it already has", "/appointments/1",
         R"({"date_time":"2030-06-01T10:00:00-03:00"})", 409, answer::kAppointmentConflict},
        {"the instant of the other one", "/appointments/1",
         R"({"date_time":"2030-06-02T13:00:00Z"})", 409, answer::kAppointmentConflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = CallJson("PUT", c.target, ana, c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
    }
    EXPECT_EQ(CallWithToken("GET", "/appointments", ana).body,
              "[{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T13:00:00Z\"},"
              "{\"id\":2,\"patient_id\":1,\"date_time\":\"2030-06-02T13:00:00Z\"}]\n");
}

TEST_F(AppointmentsTest, CancellingTwiceFindsNothingTheSecondTime) {
    const std::string ana = SeedPatient("ana@example.com");
    ASSERT_EQ(Book(ana, kFirstInstant).status, 201);

    const HttpResponse first = CallWithToken("DELETE", "/appointments/1", ana);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, answer::kCancelled);
    const HttpResponse second = CallWithToken("DELETE", "/appointments/1", ana);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.body, answer::kAppointmentNotFound);
    EXPECT_EQ(Rows("appointment"), 0);

    // The account of a failed deletion is written only when a deletion fails.
    ASSERT_EQ(RequestLogs(3).size(), 3U);
    for (const std::string& line : OutputSinceStart()) {
        EXPECT_FALSE(line.starts_with("Tentando deletar appointment ID:")) << line;
        EXPECT_FALSE(line.starts_with("UserID do token:")) << line;
        EXPECT_FALSE(line.starts_with("appointment.PatientID:")) << line;
    }
}

// The database keeps microseconds: two instants that round to the same microsecond are one.
TEST_F(AppointmentsTest, InstantsAreKeptToTheMicrosecond) {
    const std::string ana = SeedPatient("ana@example.com");
    const HttpResponse booked = Book(ana, "2030-06-01T10:00:00.1234567Z");
    EXPECT_EQ(booked.status, 201);
    EXPECT_EQ(CallWithToken("GET", "/appointments", ana).body,
              "[{\"id\":1,\"patient_id\":1,\"date_time\":\"2030-06-01T10:00:00.123457Z\"}]\n");

    const HttpResponse close = Book(ana, "2030-06-01T10:00:00.1234569Z");
    EXPECT_EQ(close.status, 409);
    EXPECT_EQ(close.body, answer::kAppointmentConflict);
    EXPECT_EQ(Rows("appointment"), 1);
}

// Fifty bookings of one instant by one patient at once: one wins, whichever check stops the
// others.
TEST_F(AppointmentsTest, ConcurrentBookingsOfOneInstantStoreOne) {
    constexpr std::size_t kClients = 50;
    const std::string ana = SeedPatient("ana@example.com");
    const std::vector<std::string> requests(
        kClients, MakeRequest("POST", "/appointments", {std::string(kJson), Bearer(ana)},
                              R"({"date_time":"2030-06-01T13:00:00Z"})"));
    const std::vector<HttpResponse> answers = SendAtOnce(requests);
    std::size_t booked = 0;
    std::size_t refused = 0;
    for (const HttpResponse& response : answers) {
        if (response.status == 201 && response.body == answer::kBooked) {
            ++booked;
        } else if (response.status == 409 && response.body == answer::kAppointmentConflict) {
            ++refused;
        } else {
            ADD_FAILURE() << "unexpected answer " << response.status << " " << response.body;
        }
    }
    EXPECT_EQ(booked, 1U);
    EXPECT_EQ(refused, kClients - 1);
    EXPECT_EQ(Rows("appointment"), 1);
}

// A patient whose listing was long has the next ones read in pieces through a cursor, resting
// between them: their bytes are those of the first, read in one statement. The rows are stored
// out of date order, so an order other than the plain statement's would show.
TEST_F(AppointmentsTest, ALongListingReadInPiecesKeepsItsBytes) {
    constexpr int kAppointments = 10007;
    const std::string ana = SeedPatient("ana@example.com");
    Side().Exec(
        "INSERT INTO appointment (patient_id, date_time) "
        "SELECT p.id, timestamptz '2031-01-01 00:00:00+00' + ((i * 7919) % $1::int) * "
        "interval '1 minute' FROM patient p, generate_series(1, $1::int) i "
        "WHERE p.email = 'ana@example.com'",
        {std::to_string(kAppointments)});
    Side().Exec("ANALYZE appointment");
    // Sessions of the service whose last statement ended a listing read in pieces.
    const auto piecewise = [this] {
        return Side().Int(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND query = 'COMMIT'");
    };

    const HttpResponse first = CallWithToken("GET", "/appointments", ana);
    ASSERT_EQ(first.status, 200);
    std::size_t listed = 0;
    for (auto at = first.body.find("\"id\":"); at != std::string::npos;
         at = first.body.find("\"id\":", at + 1)) {
        ++listed;
    }
    ASSERT_EQ(listed, static_cast<std::size_t>(kAppointments));
    for (int again = 0; again < 2; ++again) {
        const HttpResponse next = CallWithToken("GET", "/appointments", ana);
        EXPECT_EQ(next.status, 200);
        EXPECT_TRUE(next.body == first.body) << "listing " << again + 2 << " differs";
    }
    EXPECT_GE(piecewise(), 1) << "the later listings were not read in pieces";
}

// A client that leaves a long listing ends it: its statement, waiting on a lock, is cancelled
// in the database, and its turn goes to the next long listing, which is then served.
TEST_F(AppointmentsTest, LeavingClientsEndTheirLongListingsAndGiveBackTheirTurn) {
    const std::string ana = SeedPatient("ana@example.com");
    Side().Exec(
        "INSERT INTO appointment (patient_id, date_time) "
        "SELECT p.id, timestamptz '2031-01-01 00:00:00+00' + i * interval '1 minute' "
        "FROM patient p, generate_series(1, 5000) i WHERE p.email = 'ana@example.com'");
    const HttpResponse known = CallWithToken("GET", "/appointments", ana);
    ASSERT_EQ(known.status, 200);  // from now on the patient's listings are long ones
    const auto waitingOnLock = [this] {
        return Side().Int(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND state = 'active' AND wait_event_type = 'Lock'");
    };
    test::TableLock lock(Db().ConnInfo(), "appointment");
    HttpConnection leaving = Connect();
    leaving.Send(MakeRequest("GET", "/appointments", {Bearer(ana)}));
    ASSERT_TRUE(PollUntil([&] { return waitingOnLock() == 1; }))
        << "the long listing never reached the database";
    leaving.Close();
    EXPECT_TRUE(PollUntil([&] { return waitingOnLock() == 0; }, 3s))
        << "the long listing's statement still waits after its client left";
    lock.Release();
    const HttpResponse next = CallWithToken("GET", "/appointments", ana);
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(next.body == known.body);
}

// A booking is finished for a client who left; a lookup is given up, and its statement
// cancelled in the database.
TEST_F(AppointmentsTest, LeavingClientsCancelLookupsButNotBookings) {
    const std::string ana = SeedPatient("ana@example.com");
    // The service's statements waiting for a lock in the test database, by server process.
    const auto waiting = [this] {
        std::set<std::string> pids;
        for (const auto& row :
             Side().Query("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                          "AND pid <> pg_backend_pid() AND state = 'active' "
                          "AND wait_event_type = 'Lock'")) {
            pids.insert(row.at(0).value_or(""));
        }
        return pids;
    };
    test::TableLock lock(Db().ConnInfo(), "appointment");

    HttpConnection booking = Connect();
    booking.Send(MakeRequest("POST", "/appointments", {std::string(kJson), Bearer(ana)},
                             R"({"date_time":"2030-06-01T13:00:00Z"})"));
    booking.Close();
    std::set<std::string> bookingStatements;
    ASSERT_TRUE(PollUntil([&] {
        bookingStatements = waiting();
        return bookingStatements.size() == 1;
    })) << "the booking never reached the database";

    HttpConnection lookup = Connect();
    lookup.Send(MakeRequest("GET", "/appointments/1", {Bearer(ana)}));
    // Seen waiting first, so its disappearance is the cancellation's doing.
    ASSERT_TRUE(PollUntil([&] { return waiting().size() == 2; }))
        << "the lookup never reached the database";
    lookup.Close();

    std::set<std::string> left;
    EXPECT_TRUE(PollUntil(
        [&] {
            left = waiting();
            return left.size() < 2;
        },
        3s))
        << "the lookup's statement is still waiting";
    EXPECT_EQ(left, bookingStatements) << "the booking's statement must still be waiting";
    // The lookup's request is over (and logged) while the booking still waits.
    const auto logged = RequestLogs(1);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].method, "GET");
    EXPECT_EQ(logged[0].uri, "/appointments/1");

    lock.Release();
    EXPECT_TRUE(PollUntil([&] { return Rows("appointment") == 1; }))
        << "the booking was not stored";
    EXPECT_EQ(Side().Value("SELECT to_char(date_time AT TIME ZONE 'UTC', "
                           "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM appointment"),
              kFirstInstant);
    const auto afterwards = RequestLogs(2);
    ASSERT_EQ(afterwards.size(), 2U);
    EXPECT_EQ(afterwards[1], (LoggedRequest{"POST", "/appointments", 201}));
}

}  // namespace
}  // namespace talvora::test
