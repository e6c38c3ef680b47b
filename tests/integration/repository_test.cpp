// The patient and appointment repositories against the real tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/domain/repositories/errors.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/infrastructure/repositories/appointment_repository_impl.hpp"
#include "internal/infrastructure/repositories/patient_repository_impl.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/time/date_time.hpp"
#include "internal/platform/time/rfc3339.hpp"
#include "support/date_time_literal.hpp"
#include "support/empty_tables.hpp"
#include "support/run_async.hpp"
#include "support/scratch_database.hpp"
#include "support/test_database.hpp"

namespace talvora::repositories {
namespace {

using namespace std::chrono_literals;
using test::AsyncRunner;

using test::At;

// A date-time that cannot be formatted comes back as its error message in angle brackets, so a
// failing check still prints something readable and no bad result is dereferenced.
std::string Text(const datetime::DateTime& t) {
    auto text = datetime::FormatRFC3339(t);
    return text ? *text : "<" + text.error().message() + ">";
}

entities::Patient NewPatient(std::string name, std::string email, std::string password) {
    entities::Patient patient;
    patient.Name = std::move(name);
    patient.Email = std::move(email);
    patient.Password = std::move(password);
    return patient;
}

// A log line of the standard logger: date, time, then the message.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");

// WORKAROUND(gcc-12): a copy of test::ConfigFor; calling that one from this file shifts GCC 12's
// inlining into a false -Wstringop-overflow.
config::Config ConfigFor(config::DatabaseConfig db) {
    config::Config cfg;
    cfg.Database = std::move(db);
    cfg.JWT.Secret = "repository-test-secret";
    return cfg;
}

// Calls go through the repositories on pool_, while side_ reads and changes the tables with plain
// SQL. That way a mistake in how a repository writes cannot be hidden by the same mistake in how
// it reads.
class RepositoryTest : public test::EmptyTablesTest {
  protected:
    void SetUp() override {
        EmptyTablesTest::SetUp();
        // A fatal failure or a skip inside the base SetUp only returns from that function, so it
        // has to be asked for here. Without this the repositories would be built on a pool_ that
        // may never have been set up.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        patients_ = NewPatientRepository(pool_);
        appointments_ = NewAppointmentRepository(pool_);
    }

    // Counts one sign-in attempt for the patient; fails the test when the count itself fails.
    LoginAttempt Count(std::int64_t patientID, std::int64_t limit) {
        // Every attempt made here comes from kAddress, so the patient's count for that address and
        // the count for the whole account grow together. The address limit is then the one that
        // refuses, because the account's ceiling is ten times higher.
        auto attempt = runner_.Run(patients_->CountLoginAttempt({}, patientID, kAddress, limit));
        if (!attempt) {
            ADD_FAILURE() << attempt.error().message();
            // ADD_FAILURE does not stop the test, so the caller goes on with a default
            // LoginAttempt.
            return {};
        }
        return *attempt;
    }

    // The stored count of the patient's attempts; 0 when no row is kept.
    std::int64_t Counted(std::int64_t patientID) {
        // sum over no rows is null in SQL, which coalesce turns into 0. A cleared patient and one
        // who never tried therefore both read as 0.
        return side_->Int(
            "SELECT coalesce(sum(failures), 0) FROM login_failure WHERE patient_id = $1",
            {std::to_string(patientID)});
    }

    // Places the patient's latest counted attempt `ago` (an interval) before now.
    void PlaceLatestAttempt(std::int64_t patientID, const std::string& ago) {
        // Both tables carry their own last_failure_at. Moving only one would leave the address and
        // the account disagreeing about when the hour ends. The table name is joined into the text
        // because SQL takes no parameter in that place; the interval is passed as a value and cast
        // by the server.
        for (const char* table : {"login_failure", "login_failure_by_address"}) {
            side_->Exec(std::string("UPDATE ") + table +
                            " SET last_failure_at = now() - $2::interval WHERE patient_id = $1",
                        {std::to_string(patientID), ago});
        }
    }

    // The client address the tests' attempts come from.
    static constexpr const char* kAddress = "198.51.100.7";

    // The time is fetched as text because the tests only ask whether it changed between two
    // readings, not how far it moved.
    std::string LatestAttempt(std::int64_t patientID) {
        return side_->Value("SELECT last_failure_at::text FROM login_failure WHERE patient_id = $1",
                            {std::to_string(patientID)});
    }

    // The patient's appointments, in the order they were booked.
    std::vector<entities::Appointment> ListOf(std::int64_t patientID) {
        // A failed listing is recorded and gives an empty list, so callers check the size, or use
        // at(), before they take an element.
        auto listed = runner_.Run(appointments_->GetAllByPatientID({}, patientID));
        if (!listed) {
            ADD_FAILURE() << listed.error().message();
            return {};
        }
        auto appointments = std::move(*listed);
        // Sorting by ID means the tests do not depend on the order in which the repository lists.
        // It gives the booking order because the tests wait for each Create before the next, and
        // it relies on later rows getting higher IDs.
        std::sort(appointments.begin(), appointments.end(),
                  [](const auto& a, const auto& b) { return a.ID < b.ID; });
        return appointments;
    }

    // Both repositories share the fixture's pool_ and are built anew for each test, since
    // GoogleTest makes a new fixture object every time.
    std::shared_ptr<PatientRepository> patients_;
    std::shared_ptr<AppointmentRepository> appointments_;
};

// Create is checked from three sides: what it wrote into the entity passed to it, the raw row, and
// what GetByID reads back.
TEST_F(RepositoryTest, CreateFillsTheIdAndStoresOneInstantForBothDates) {
    entities::Patient ana = NewPatient("Ana", "ana@example.com", "hash-a");
    entities::Patient bia = NewPatient("Bia", "bia@example.com", "hash-b");
    ASSERT_TRUE(runner_.Run(patients_->Create({}, ana)).ok());
    ASSERT_TRUE(runner_.Run(patients_->Create({}, bia)).ok());
    EXPECT_GT(ana.ID, 0);
    EXPECT_NE(ana.ID, bia.ID);
    EXPECT_EQ(ana.CreatedAt, ana.UpdatedAt);
    // Two dates that were never set would also be equal, so the equality above proves something
    // only together with this check.
    EXPECT_FALSE(ana.CreatedAt.IsZero());

    // The two dates are compared inside the database, on the stored values, so nothing is lost or
    // rounded on the way to the test. A boolean cast to text reads "true".
    const auto row = side_->Query(
        "SELECT name, email, password, (created_at = updated_at)::text FROM patient WHERE id = $1",
        {std::to_string(ana.ID)});
    ASSERT_EQ(row.size(), 1U);
    EXPECT_EQ(row[0][0], "Ana");
    EXPECT_EQ(row[0][1], "ana@example.com");
    EXPECT_EQ(row[0][2], "hash-a");
    EXPECT_EQ(row[0][3], "true");

    const auto stored = runner_.Run(patients_->GetByID({}, ana.ID));
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(stored->has_value());
    // The table keeps microseconds.
    const auto gap =
        ((*stored)->CreatedAt.UnixSeconds() - ana.CreatedAt.UnixSeconds()) * 1'000'000'000 +
        ((*stored)->CreatedAt.Nanos() - ana.CreatedAt.Nanos());
    // Rounding to the nearest microsecond moves an instant by at most 500 ns. The gap joins
    // seconds and nanoseconds because rounding can carry over: 999,999,600 ns is stored as 0 ns of
    // the next second, which gives 1,000,000,000 - 999,999,600 = 400.
    EXPECT_LE(std::abs(gap), 500) << Text((*stored)->CreatedAt) << " vs " << Text(ana.CreatedAt);
    // Both columns were written from one instant and so round alike; here they must be exactly
    // equal, with no tolerance.
    EXPECT_EQ((*stored)->CreatedAt, (*stored)->UpdatedAt);
}

// Addresses match byte for byte: no case folding, no trimming, no prefix match.
TEST_F(RepositoryTest, LookupsByAddressMatchExactlyOnly) {
    // With no patients stored, the answer is a successful "false" and not an error.
    const auto before = runner_.Run(patients_->EmailExists({}, "ana@example.com"));
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_FALSE(*before);

    entities::Patient ana = NewPatient("Ana", "ana@example.com", "hash-a");
    ASSERT_TRUE(runner_.Run(patients_->Create({}, ana)).ok());
    struct Case {
        const char* address;
        bool found;
    };
    const std::vector<Case> cases = {
        {"ana@example.com", true},   {"Ana@Example.com", false},
        {"ANA@EXAMPLE.COM", false},  {"ana@example.com ", false},
        {" ana@example.com", false}, {"ana@example.co", false},
        {"ana@example.com%", false}, {"%", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto found = runner_.Run(patients_->GetByEmail({}, c.address));
        ASSERT_TRUE(found) << found.error().message();
        // The result has two layers: the outer one tells whether the query worked, the inner one
        // whether a patient was found. The check is fatal because the lines below dereference the
        // inner one.
        ASSERT_EQ(found->has_value(), c.found);
        if (c.found) {
            EXPECT_EQ((*found)->ID, ana.ID);
            EXPECT_EQ((*found)->Name, "Ana");
            EXPECT_EQ((*found)->Password, "hash-a");
        }
        const auto exists = runner_.Run(patients_->EmailExists({}, c.address));
        ASSERT_TRUE(exists) << exists.error().message();
        EXPECT_EQ(*exists, c.found);
    }
}

// The second patient differs in name and password, so the address alone causes the refusal.
TEST_F(RepositoryTest, DuplicateAddressIsRecognisedAndLoggedOnce) {
    entities::Patient first = NewPatient("Ana", "ana@example.com", "hash-a");
    ASSERT_TRUE(runner_.Run(patients_->Create({}, first)).ok());
    entities::Patient second = NewPatient("Other", "ana@example.com", "hash-b");
    Error error;
    std::vector<std::string> lines;
    {
        // The captured lines are copied out before the block ends and the capture goes away, which
        // is why error and lines are declared outside it.
        const test::StderrCapture capture;
        error = runner_.Run(patients_->Create({}, second));
        lines = capture.LinesContaining("Erro ao criar paciente: ");
    }
    ASSERT_TRUE(error.failed());
    // One error answers to both types. Callers can recognise DuplicateEmail without knowing SQL
    // codes, and the server's own error with 23505, a unique violation, can still be found in it.
    EXPECT_NE(error.as<DuplicateEmail>(), nullptr) << error.message();
    const auto* refused = error.find<pg::ServerError>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->sqlstate, "23505");
    // A refused insert leaves the entity without an ID, so it cannot be taken for a stored
    // patient.
    EXPECT_EQ(second.ID, 0);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
    // The log line must hold the very message that is returned, so that a failure seen by the
    // caller can be found in the log.
    EXPECT_NE(lines[0].find("Erro ao criar paciente: " + error.message()), std::string::npos)
        << lines[0];
    EXPECT_EQ(side_->Int("SELECT count(*) FROM patient"), 1);
}

TEST_F(RepositoryTest, AppointmentsAreListedPerPatient) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    const std::int64_t bia = InsertPatient("bia@example.com");
    // The half second in the second value shows that fractions of a second survive storing and
    // listing.
    for (const char* when : {"2030-01-01T10:00:00Z", "2030-01-02T10:30:00.5Z"}) {
        // The 0 stands in the ID's place, as the table assigns the real one. The appointment
        // passed is a temporary, so the tests learn its ID from ListOf.
        ASSERT_TRUE(runner_.Run(appointments_->Create({0, ana, At(when)})).ok());
    }
    const auto listed = ListOf(ana);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].PatientID, ana);
    EXPECT_EQ(listed[0].DateTime, At("2030-01-01T10:00:00Z"));
    EXPECT_EQ(listed[1].DateTime, At("2030-01-02T10:30:00.5Z"));
    EXPECT_NE(listed[0].ID, listed[1].ID);

    // A patient without appointments gets an empty list, not an error, and sees nothing of the
    // other patient's bookings.
    const auto none = runner_.Run(appointments_->GetAllByPatientID({}, bia));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
}

// The identifier is the client's text and the database converts it: text that is no number
// is a logged failure, an unknown number is simply no appointment.
TEST_F(RepositoryTest, GetByIdTakesTheClientsText) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    ASSERT_TRUE(runner_.Run(appointments_->Create({0, ana, At("2030-01-01T10:00:00Z")})).ok());
    const std::string id = std::to_string(ListOf(ana).at(0).ID);
    struct Case {
        std::string id;
        bool fails;
        bool found;
    };
    // The 20-digit number is well-formed but exceeds the largest bigint, 9223372036854775807, so
    // it fails like "abc" and the empty text do. 999999 converts without trouble and merely
    // matches no row.
    const std::vector<Case> cases = {
        {"abc", true, false},     {"", true, false}, {"99999999999999999999", true, false},
        {"999999", false, false}, {id, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        std::vector<std::string> lines;
        std::string everything;
        // The starting value is only a placeholder, needed because the real result is assigned
        // inside the capture's block and checked after it.
        Result<std::optional<entities::Appointment>> found = std::optional<entities::Appointment>();
        {
            const test::StderrCapture capture;
            found = runner_.Run(appointments_->GetByID({}, c.id));
            lines = capture.LinesContaining("Erro ao buscar consulta por ID: ");
            everything = capture.Text();
        }
        if (c.fails) {
            ASSERT_FALSE(found);
            ASSERT_EQ(lines.size(), 1U) << everything;
            EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
            EXPECT_NE(lines[0].find(found.error().message()), std::string::npos) << lines[0];
            // A failed result holds no optional to look into, so the checks below must not run for
            // it.
            continue;
        }
        ASSERT_TRUE(found) << found.error().message();
        // An unknown number is an ordinary answer: stderr must stay entirely empty, not just free
        // of this one message.
        EXPECT_EQ(everything, "");
        ASSERT_EQ(found->has_value(), c.found);
        if (c.found) {
            EXPECT_EQ((*found)->PatientID, ana);
            EXPECT_EQ((*found)->DateTime, At("2030-01-01T10:00:00Z"));
        }
    }
}

TEST_F(RepositoryTest, UpdateAndDeleteChangeOnlyTheirRow) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    for (const char* when : {"2030-01-01T10:00:00Z", "2030-01-02T10:00:00Z"}) {
        ASSERT_TRUE(runner_.Run(appointments_->Create({0, ana, At(when)})).ok());
    }
    const auto booked = ListOf(ana);
    ASSERT_EQ(booked.size(), 2U);

    // The patient ID passed is 0, yet the row is still listed under its patient afterwards, so
    // Update must not write that field. 09:00 at -03:00 is 12:00 UTC, the value expected below.
    const Error moved =
        runner_.Run(appointments_->Update({}, {booked[0].ID, 0, At("2030-03-01T09:00:00-03:00")}));
    EXPECT_TRUE(moved.ok()) << moved.message();
    const auto afterMove = ListOf(ana);
    ASSERT_EQ(afterMove.size(), 2U);
    EXPECT_EQ(afterMove[0].DateTime, At("2030-03-01T12:00:00Z"));
    EXPECT_EQ(afterMove[1].DateTime, booked[1].DateTime);

    EXPECT_TRUE(runner_.Run(appointments_->Delete({}, booked[1].ID)).ok());
    const auto afterDelete = ListOf(ana);
    ASSERT_EQ(afterDelete.size(), 1U);
    EXPECT_EQ(afterDelete[0].ID, booked[0].ID);

    // A missing row is nothing to change and no failure.
    const std::int64_t missing = booked[1].ID + 1000;
    EXPECT_TRUE(
        runner_.Run(appointments_->Update({}, {missing, 0, At("2031-01-01T00:00:00Z")})).ok());
    EXPECT_TRUE(runner_.Run(appointments_->Delete({}, missing)).ok());
    EXPECT_EQ(ListOf(ana).size(), 1U);
}

// The table holds one appointment per patient and instant, whatever offset the instant is
// written in; the refusal is recognised as such, other refusals are not.
TEST_F(RepositoryTest, AnInstantAlreadyHeldIsRecognisedAsTaken) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    const std::int64_t bia = InsertPatient("bia@example.com");
    ASSERT_TRUE(runner_.Run(appointments_->Create({0, ana, At("2030-01-01T10:00:00Z")})).ok());
    struct Case {
        const char* name;
        std::int64_t patient;
        const char* when;
        bool taken;
        const char* sqlstate;  // of any failure; empty for success
    };
    // The cases share one table and build on each other. 07:00 at -03:00 is 10:00 UTC, the instant
    // already booked. One microsecond is the smallest step the table keeps, so that case is a
    // different instant, and it leaves the patient with the second appointment used after the
    // loop. 23503 is a foreign key violation, which must not be reported as a taken instant.
    const std::vector<Case> cases = {
        {"same instant", ana, "2030-01-01T10:00:00Z", true, "23505"},
        {"same instant, other offset", ana, "2030-01-01T07:00:00-03:00", true, "23505"},
        {"a microsecond later", ana, "2030-01-01T10:00:00.000001Z", false, ""},
        {"another patient", bia, "2030-01-01T10:00:00Z", false, ""},
        {"no such patient", 987654, "2030-01-01T10:00:00Z", false, "23503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        std::vector<std::string> lines;
        {
            const test::StderrCapture capture;
            error = runner_.Run(appointments_->Create({0, c.patient, At(c.when)}));
            lines = capture.LinesContaining("Erro ao criar consulta: ");
        }
        EXPECT_EQ(error.as<AppointmentTaken>() != nullptr, c.taken) << error.message();
        // An empty code marks a case that must succeed, and a success must log nothing.
        if (std::string_view(c.sqlstate).empty()) {
            EXPECT_TRUE(error.ok()) << error.message();
            EXPECT_TRUE(lines.empty());
            continue;
        }
        const auto* refused = error.find<pg::ServerError>();
        ASSERT_NE(refused, nullptr) << error.message();
        EXPECT_EQ(refused->sqlstate, c.sqlstate);
        EXPECT_EQ(lines.size(), 1U);
    }

    // Rescheduling onto an instant the patient holds is refused the same way.
    const auto held = ListOf(ana);
    ASSERT_EQ(held.size(), 2U);
    // The appointment one microsecond later is moved onto 10:00:00 exactly, so Update meets the
    // same unique rule as Create.
    const Error clash = runner_.Run(appointments_->Update({}, {held[1].ID, 0, held[0].DateTime}));
    EXPECT_NE(clash.as<AppointmentTaken>(), nullptr) << clash.message();
}

// Listed date-times carry the offset of the session's time zone; the instant never changes.
TEST_F(RepositoryTest, ListingIsWrittenInTheSessionsTimeZone) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    struct Case {
        const char* zone;
        const char* listed;
    };
    // All three texts name one instant: 10:00 at -03:00 is 13:00 UTC and 18:30 at +05:30.
    const std::vector<Case> cases = {
        {"UTC", "2030-06-01T13:00:00Z"},
        {"America/Sao_Paulo", "2030-06-01T10:00:00-03:00"},
        {"Asia/Kolkata", "2030-06-01T18:30:00+05:30"},
    };
    ASSERT_TRUE(runner_.Run(appointments_->Create({0, ana, At("2030-06-01T10:00:00-03:00")})).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        test::ScopedEnv env;
        // libpq reads PGTZ while it connects and sets the session's time zone from it. It must
        // therefore be set before the pool is opened, and a session already open would not follow
        // a change.
        env.Set("PGTZ", c.zone);
        // Each case needs a runner of its own, because opening the service's connection runs the
        // loop itself and works only before the runner's threads do. The calls below must use this
        // runner too, as the pool is bound to its loop.
        AsyncRunner runner;
        auto opened = database::NewPostgresConnection(ConfigFor(Db().Settings()), runner.Io(),
                                                      runner.Workers());
        ASSERT_TRUE(opened) << opened.error().message();
        const auto repository = NewAppointmentRepository(*opened);
        const auto listed = runner.Run(repository->GetAllByPatientID({}, ana));
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1U);
        // The comparison is made on text because the offset is what matters here; equal instants
        // could still be written with different offsets.
        EXPECT_EQ(Text(listed->front().DateTime), c.listed);
    }
}

// The count climbs to the limit, then refuses without counting until an hour has passed since
// the latest attempt; after that the count starts again from one.
TEST_F(RepositoryTest, LoginAttemptsAreCountedUpToTheLimitWithinTheHour) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    constexpr std::int64_t kLimit = 3;
    for (std::int64_t n = 1; n <= kLimit; ++n) {
        SCOPED_TRACE("attempt " + std::to_string(n));
        EXPECT_TRUE(Count(ana, kLimit).allowed);
        EXPECT_EQ(Counted(ana), n);
    }

    struct Step {
        const char* name;
        const char* latestAgo;  // where the latest attempt is placed first, if anywhere
        bool allowed;
        std::int64_t fewestSeconds;  // the wait's range, when refused
        std::int64_t mostSeconds;
        std::int64_t countedAfter;
    };
    // The steps run in order, each starting from the count the last one left. The wait is rounded
    // up to whole seconds: with 59 minutes 59 seconds gone, less than a second remains and 1 is
    // reported, never 0. The other ranges are two values wide because a little time passes between
    // placing the attempt and counting.
    const std::vector<Step> steps = {
        {"at the limit", nullptr, false, 3599, 3600, kLimit},
        {"again at the limit", nullptr, false, 3599, 3600, kLimit},
        {"half a minute left", "59 minutes 30 seconds", false, 29, 30, kLimit},
        {"less than a second left", "59 minutes 59 seconds", false, 1, 1, kLimit},
        {"an hour ago", "1 hour", true, 0, 0, 1},
        {"counting again", nullptr, true, 0, 0, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.latestAgo != nullptr) {
            PlaceLatestAttempt(ana, step.latestAgo);
        }
        // This is read after the latest attempt has been placed, so any difference seen later
        // comes from Count alone.
        const std::string before = LatestAttempt(ana);
        const LoginAttempt attempt = Count(ana, kLimit);
        EXPECT_EQ(attempt.allowed, step.allowed);
        if (!step.allowed) {
            EXPECT_GE(attempt.retryAfterSeconds, step.fewestSeconds);
            EXPECT_LE(attempt.retryAfterSeconds, step.mostSeconds);
            // A refused attempt is not counted and does not push the hour on.
            EXPECT_EQ(LatestAttempt(ana), before);
        } else {
            // An allowed attempt becomes the latest one, so the hour runs from it and not from the
            // first attempt.
            EXPECT_NE(LatestAttempt(ana), before);
        }
        EXPECT_EQ(Counted(ana), step.countedAfter);
    }
}

TEST_F(RepositoryTest, LoginLimitIsPerPatientAndClearingForgetsOnlyThatPatient) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    const std::int64_t bia = InsertPatient("bia@example.com");
    ASSERT_TRUE(Count(ana, 1).allowed);
    EXPECT_FALSE(Count(ana, 1).allowed);
    // The limit belongs to the call and is not stored: the same patient is counted first under a
    // limit of 1, then under 2, and the second attempt is allowed.
    EXPECT_TRUE(Count(bia, 1).allowed);
    EXPECT_TRUE(Count(bia, 2).allowed);
    EXPECT_EQ(Counted(bia), 2);

    ASSERT_TRUE(runner_.Run(patients_->ClearLoginFailures({}, ana, kAddress)).ok());
    // Rows are counted here instead of using Counted, which would also give 0 for a row left
    // behind with no failures.
    EXPECT_EQ(side_->Int("SELECT count(*) FROM login_failure WHERE patient_id = $1",
                         {std::to_string(ana)}),
              0);
    EXPECT_EQ(Counted(bia), 2);
    EXPECT_TRUE(Count(ana, 1).allowed);
    // Clearing a patient with nothing counted is no error.
    EXPECT_TRUE(runner_.Run(patients_->ClearLoginFailures({}, 987654, kAddress)).ok());
    // A limit lowered below a count already stored takes effect at once.
    EXPECT_FALSE(Count(bia, 1).allowed);
    EXPECT_EQ(Counted(bia), 2);
}

// The limit applies to each client address: an address at its limit is refused while another
// still signs in, until the account's failures over every address reach ten times the limit.
// Clearing forgets the clearing address's count and the account's, not another address's.
TEST_F(RepositoryTest, LoginLimitIsPerAddressUnderACeilingPerAccount) {
    // The limit is fixed at 2 here, which puts the account's ceiling at 20.
    const std::int64_t ana = InsertPatient("ana@example.com");
    const auto count = [&](const std::string& address) {
        auto attempt = runner_.Run(patients_->CountLoginAttempt({}, ana, address, 2));
        EXPECT_TRUE(attempt) << attempt.error().message();
        return attempt && attempt->allowed;
    };
    EXPECT_TRUE(count("203.0.113.1"));
    EXPECT_TRUE(count("203.0.113.1"));
    EXPECT_FALSE(count("203.0.113.1")) << "the address is at its limit";
    EXPECT_TRUE(count("203.0.113.2")) << "another address is not";
    // Eighteen more spread over nine addresses bring the account to its ceiling of twenty.
    for (int i = 3; i <= 11; ++i) {
        const std::string address = "203.0.113." + std::to_string(i);
        EXPECT_TRUE(count(address)) << address;
        // The last address counts only once so that the total lands exactly on the ceiling: 2 from
        // .1, 1 from .2, 2 each from .3 to .10 and 1 from .11 make 20.
        if (i < 11) {
            EXPECT_TRUE(count(address)) << address;
        }
    }
    EXPECT_EQ(Counted(ana), 20);
    // This address has no attempts of its own, so only the account's ceiling can refuse it. The
    // refusal is not counted either, and the total stays at 20.
    EXPECT_FALSE(count("203.0.113.99")) << "the account is at its ceiling";
    EXPECT_EQ(Counted(ana), 20);

    ASSERT_TRUE(runner_.Run(patients_->ClearLoginFailures({}, ana, "203.0.113.2")).ok());
    EXPECT_EQ(Counted(ana), 0);
    EXPECT_TRUE(count("203.0.113.2"));
    // The account is back below its ceiling, so this refusal comes from the two attempts still
    // kept for this address.
    EXPECT_FALSE(count("203.0.113.1")) << "another address keeps its count";
}

// Attempts racing on many connections are each counted once, and no more are allowed than the
// limit, however many arrive together.
TEST_F(RepositoryTest, ConcurrentLoginAttemptsAreCountedExactly) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    struct Round {
        int attempts;
        std::int64_t limit;
        int allowed;
        std::int64_t countedAfter;
    };
    // The second round goes on from the first one's count: 30 are stored, so of 40 attempts under
    // a limit of 45 just 15 are allowed and 25 refused. A read followed by a separate write could
    // lose counts or let too many through here.
    for (const Round& round : {Round{30, 100, 30, 30}, Round{40, 45, 15, 45}}) {
        SCOPED_TRACE(std::to_string(round.attempts) + " at once, limit " +
                     std::to_string(round.limit));
        std::vector<test::Pending<Result<LoginAttempt>>> pending;
        // All attempts are started before the first result is awaited; waiting inside this loop
        // would run them one after another and test no race.
        for (int i = 0; i < round.attempts; ++i) {
            pending.push_back(
                runner_.Start(patients_->CountLoginAttempt({}, ana, kAddress, round.limit)));
        }
        int allowed = 0;
        for (auto& p : pending) {
            const auto attempt = p.Get();
            ASSERT_TRUE(attempt) << attempt.error().message();
            allowed += attempt->allowed ? 1 : 0;
        }
        EXPECT_EQ(allowed, round.allowed);
        EXPECT_EQ(Counted(ana), round.countedAfter);
    }
}

// The count's own failures are reported and logged in the repositories' style; an attempt for a
// patient that is not stored keeps nothing.
TEST_F(RepositoryTest, LoginCountFailuresAreLoggedAndReturned) {
    {
        std::vector<std::string> lines;
        Result<LoginAttempt> attempt = LoginAttempt{};
        {
            const test::StderrCapture capture;
            attempt = runner_.Run(patients_->CountLoginAttempt({}, 987654, kAddress, 100));
            lines = capture.LinesContaining("Erro ao contar tentativa de login: ");
        }
        ASSERT_FALSE(attempt);
        const auto* refused = attempt.error().find<pg::ServerError>();
        ASSERT_NE(refused, nullptr) << attempt.error().message();
        // The patient does not exist, so the foreign key refuses the count's row, and the check on
        // the table below shows that nothing was kept.
        EXPECT_EQ(refused->sqlstate, "23503");
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
        EXPECT_NE(lines[0].find("Erro ao contar tentativa de login: " + attempt.error().message()),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(side_->Int("SELECT count(*) FROM login_failure"), 0);
    }

    // A database without the count table.
    test::ScratchDatabase old(Db(), {test::kPatientTableOnly});
    // The fixture's pool_ leads to the full database, so the old one gets its own runner, pool and
    // repository.
    AsyncRunner runner;
    auto opened =
        database::NewPostgresConnection(ConfigFor(old.Settings()), runner.Io(), runner.Workers());
    ASSERT_TRUE(opened) << opened.error().message();
    const auto patients = NewPatientRepository(*opened);
    std::vector<std::string> lines;
    Result<LoginAttempt> attempt = LoginAttempt{};
    Error cleared;
    {
        const test::StderrCapture capture;
        attempt = runner.Run(patients->CountLoginAttempt({}, 1, kAddress, 100));
        cleared = runner.Run(patients->ClearLoginFailures({}, 1, kAddress));
        // The shorter word is found in both messages, "contar tentativa" and "limpar tentativas",
        // so one search collects the two lines.
        lines = capture.LinesContaining("tentativa");
    }
    ASSERT_FALSE(attempt);
    ASSERT_TRUE(cleared.failed());
    for (const Error& error : {attempt.error(), cleared}) {
        const auto* refused = error.find<pg::ServerError>();
        ASSERT_NE(refused, nullptr) << error.message();
        // 42P01 is PostgreSQL's code for a table that does not exist.
        EXPECT_EQ(refused->sqlstate, "42P01") << error.message();
    }
    ASSERT_EQ(lines.size(), 2U);
    // Each call was awaited before the next began, so the lines stand in call order: the count
    // first, then the clearing.
    EXPECT_NE(lines[0].find("Erro ao contar tentativa de login: " + attempt.error().message()),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Erro ao limpar tentativas de login: " + cleared.message()),
              std::string::npos)
        << lines[1];
}

}  // namespace
}  // namespace talvora::repositories
