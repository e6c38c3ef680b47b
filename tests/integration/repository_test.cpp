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
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::repositories {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;

using testing::At;

std::string Text(const chrono::DateTime& t) {
    auto text = chrono::FormatRFC3339(t);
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

config::Config ConfigFor(config::DatabaseConfig db) {
    config::Config cfg;
    cfg.Database = std::move(db);
    cfg.JWT.Secret = "repository-test-secret";
    return cfg;
}

class RepositoryTest : public testing::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        side_ = std::make_unique<testing::SideConnection>(Db().ConnInfo());
        side_->Exec("TRUNCATE patient, appointment RESTART IDENTITY CASCADE");
        auto opened = database::NewPostgresConnection(ConfigFor(Db().Settings()), runner_.Io(),
                                                      runner_.Workers());
        ASSERT_TRUE(opened) << opened.error().message();
        pool_ = *opened;
        patients_ = NewPatientRepository(pool_);
        appointments_ = NewAppointmentRepository(pool_);
    }

    std::int64_t InsertPatient(const std::string& email) {
        return side_->Int(
            "INSERT INTO patient (name, email, password, created_at, updated_at) "
            "VALUES ('Side', $1, 'x', now(), now()) RETURNING id",
            {email});
    }

    // The patient's appointments, in the order they were booked.
    std::vector<entities::Appointment> ListOf(std::int64_t patientID) {
        auto listed = runner_.Run(appointments_->GetAllByPatientID({}, patientID));
        if (!listed) {
            ADD_FAILURE() << listed.error().message();
            return {};
        }
        auto appointments = std::move(*listed);
        std::sort(appointments.begin(), appointments.end(),
                  [](const auto& a, const auto& b) { return a.ID < b.ID; });
        return appointments;
    }

    AsyncRunner runner_;
    std::shared_ptr<pg::Pool> pool_;
    std::unique_ptr<testing::SideConnection> side_;
    std::shared_ptr<PatientRepository> patients_;
    std::shared_ptr<AppointmentRepository> appointments_;
};

TEST_F(RepositoryTest, CreateFillsTheIdAndStoresOneInstantForBothDates) {
    entities::Patient ana = NewPatient("Ana", "ana@example.com", "hash-a");
    entities::Patient bia = NewPatient("Bia", "bia@example.com", "hash-b");
    ASSERT_FALSE(runner_.Run(patients_->Create({}, ana)));
    ASSERT_FALSE(runner_.Run(patients_->Create({}, bia)));
    EXPECT_GT(ana.ID, 0);
    EXPECT_NE(ana.ID, bia.ID);
    EXPECT_EQ(ana.CreatedAt, ana.UpdatedAt);
    EXPECT_FALSE(ana.CreatedAt.IsZero());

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
    EXPECT_LE(std::abs(gap), 500) << Text((*stored)->CreatedAt) << " vs " << Text(ana.CreatedAt);
    EXPECT_EQ((*stored)->CreatedAt, (*stored)->UpdatedAt);
}

// Addresses match byte for byte: no case folding, no trimming, no prefix match.
TEST_F(RepositoryTest, LookupsByAddressMatchExactlyOnly) {
    const auto before = runner_.Run(patients_->EmailExists({}, "ana@example.com"));
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_FALSE(*before);

    entities::Patient ana = NewPatient("Ana", "ana@example.com", "hash-a");
    ASSERT_FALSE(runner_.Run(patients_->Create({}, ana)));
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

TEST_F(RepositoryTest, DuplicateAddressIsRecognisedAndLoggedOnce) {
    entities::Patient first = NewPatient("Ana", "ana@example.com", "hash-a");
    ASSERT_FALSE(runner_.Run(patients_->Create({}, first)));
    entities::Patient second = NewPatient("Other", "ana@example.com", "hash-b");
    Error error;
    std::vector<std::string> lines;
    {
        const testing::StderrCapture capture;
        error = runner_.Run(patients_->Create({}, second));
        lines = capture.LinesContaining("Erro ao criar paciente: ");
    }
    ASSERT_TRUE(error);
    EXPECT_NE(error.as<DuplicateEmail>(), nullptr) << error.message();
    const auto* refused = error.find<pg::ServerError>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->sqlstate, "23505");
    EXPECT_EQ(second.ID, 0);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
    EXPECT_NE(lines[0].find("Erro ao criar paciente: " + error.message()), std::string::npos)
        << lines[0];
    EXPECT_EQ(side_->Int("SELECT count(*) FROM patient"), 1);
}

TEST_F(RepositoryTest, AppointmentsAreListedPerPatient) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    const std::int64_t bia = InsertPatient("bia@example.com");
    for (const char* when : {"2030-01-01T10:00:00Z", "2030-01-02T10:30:00.5Z"}) {
        ASSERT_FALSE(runner_.Run(appointments_->Create({0, ana, At(when)})));
    }
    const auto listed = ListOf(ana);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].PatientID, ana);
    EXPECT_EQ(listed[0].DateTime, At("2030-01-01T10:00:00Z"));
    EXPECT_EQ(listed[1].DateTime, At("2030-01-02T10:30:00.5Z"));
    EXPECT_NE(listed[0].ID, listed[1].ID);

    const auto none = runner_.Run(appointments_->GetAllByPatientID({}, bia));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
}

// The identifier is the client's text and the database converts it: text that is no number
// is a logged failure, an unknown number is simply no appointment.
TEST_F(RepositoryTest, GetByIdTakesTheClientsText) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    ASSERT_FALSE(runner_.Run(appointments_->Create({0, ana, At("2030-01-01T10:00:00Z")})));
    const std::string id = std::to_string(ListOf(ana).at(0).ID);
    struct Case {
        std::string id;
        bool fails;
        bool found;
    };
    const std::vector<Case> cases = {
        {"abc", true, false},     {"", true, false}, {"99999999999999999999", true, false},
        {"999999", false, false}, {id, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        std::vector<std::string> lines;
        std::string everything;
        Result<std::optional<entities::Appointment>> found = std::optional<entities::Appointment>();
        {
            const testing::StderrCapture capture;
            found = runner_.Run(appointments_->GetByID({}, c.id));
            lines = capture.LinesContaining("Erro ao buscar consulta por ID: ");
            everything = capture.Text();
        }
        if (c.fails) {
            ASSERT_FALSE(found);
            ASSERT_EQ(lines.size(), 1U) << everything;
            EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
            EXPECT_NE(lines[0].find(found.error().message()), std::string::npos) << lines[0];
            continue;
        }
        ASSERT_TRUE(found) << found.error().message();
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
        ASSERT_FALSE(runner_.Run(appointments_->Create({0, ana, At(when)})));
    }
    const auto booked = ListOf(ana);
    ASSERT_EQ(booked.size(), 2U);

    const Error moved =
        runner_.Run(appointments_->Update({}, {booked[0].ID, 0, At("2030-03-01T09:00:00-03:00")}));
    EXPECT_FALSE(moved) << moved.message();
    const auto afterMove = ListOf(ana);
    ASSERT_EQ(afterMove.size(), 2U);
    EXPECT_EQ(afterMove[0].DateTime, At("2030-03-01T12:00:00Z"));
    EXPECT_EQ(afterMove[1].DateTime, booked[1].DateTime);

    EXPECT_FALSE(runner_.Run(appointments_->Delete({}, booked[1].ID)));
    const auto afterDelete = ListOf(ana);
    ASSERT_EQ(afterDelete.size(), 1U);
    EXPECT_EQ(afterDelete[0].ID, booked[0].ID);

    // A missing row is nothing to change and no failure.
    const std::int64_t missing = booked[1].ID + 1000;
    EXPECT_FALSE(runner_.Run(appointments_->Update({}, {missing, 0, At("2031-01-01T00:00:00Z")})));
    EXPECT_FALSE(runner_.Run(appointments_->Delete({}, missing)));
    EXPECT_EQ(ListOf(ana).size(), 1U);
}

// The table holds one appointment per patient and instant, whatever offset the instant is
// written in; the refusal is recognised as such, other refusals are not.
TEST_F(RepositoryTest, AnInstantAlreadyHeldIsRecognisedAsTaken) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    const std::int64_t bia = InsertPatient("bia@example.com");
    ASSERT_FALSE(runner_.Run(appointments_->Create({0, ana, At("2030-01-01T10:00:00Z")})));
    struct Case {
        const char* name;
        std::int64_t patient;
        const char* when;
        bool taken;
        const char* sqlstate;  // of any failure; empty for success
    };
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
            const testing::StderrCapture capture;
            error = runner_.Run(appointments_->Create({0, c.patient, At(c.when)}));
            lines = capture.LinesContaining("Erro ao criar consulta: ");
        }
        EXPECT_EQ(error.as<AppointmentTaken>() != nullptr, c.taken) << error.message();
        if (std::string_view(c.sqlstate).empty()) {
            EXPECT_FALSE(error) << error.message();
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
    const std::vector<Case> cases = {
        {"UTC", "2030-06-01T13:00:00Z"},
        {"America/Sao_Paulo", "2030-06-01T10:00:00-03:00"},
        {"Asia/Kolkata", "2030-06-01T18:30:00+05:30"},
    };
    ASSERT_FALSE(runner_.Run(appointments_->Create({0, ana, At("2030-06-01T10:00:00-03:00")})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        testing::ScopedEnv env;
        env.Set("PGTZ", c.zone);
        AsyncRunner runner;
        auto opened = database::NewPostgresConnection(ConfigFor(Db().Settings()), runner.Io(),
                                                      runner.Workers());
        ASSERT_TRUE(opened) << opened.error().message();
        const auto repository = NewAppointmentRepository(*opened);
        const auto listed = runner.Run(repository->GetAllByPatientID({}, ana));
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1U);
        EXPECT_EQ(Text(listed->front().DateTime), c.listed);
    }
}

}  // namespace
}  // namespace talvora::repositories
