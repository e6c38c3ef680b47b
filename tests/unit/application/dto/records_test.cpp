/*
 * Checks the JSON form of the patient, appointment and request records in both directions. Records
 * built in memory are encoded through Compact and compared byte for byte with literal text, so
 * member order, date-time offsets and the closing line feed are all pinned. The other way round,
 * literal JSON is decoded into default-built records and their fields are compared one by one. The
 * patient's password is kept out of both directions.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/application/dto/appointment_dto.hpp"
#include "internal/application/dto/auth_dto.hpp"
#include "internal/application/dto/patient_dto.hpp"
#include "internal/domain/entities/appointment.hpp"
#include "internal/domain/entities/patient.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/time/rfc3339.hpp"
#include "support/date_time_literal.hpp"

namespace talvora {
namespace {

using test::At;

// Gives an empty string when encoding fails, after recording the failure; EXPECT is used because
// ASSERT needs a function that returns void. The encoded text ends in a line feed, which the
// expected literals must include.
std::string Compact(const auto& value) {
    auto text = json::Encode(value, false);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? *text : std::string{};
}

TEST(RecordsTest, WriteTheirMembersInFieldOrder) {
    // The two times differ in offset and fraction, so a writer that converted to UTC or padded the
    // fraction would fail: -03:00 must stay, and .25 must not become .250.
    const entities::Patient patient{7,
                                    "Ana",
                                    "ana@example.com",
                                    "$2a$10$secret-hash",
                                    At("2030-05-10T10:30:00-03:00"),
                                    At("2030-05-10T13:30:00.25Z")};
    const entities::Appointment appointment{3, 7, At("2030-01-01T10:00:00.5+01:00")};
    struct Case {
        std::string_view name;
        std::string written;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"patient keeps each date-time's own offset and never shows the password", Compact(patient),
         R"({"id":7,"name":"Ana","email":"ana@example.com","created_at":"2030-05-10T10:30:00-03:00","updated_at":"2030-05-10T13:30:00.25Z"})"
         "\n"},
        {"fresh patient", Compact(entities::Patient{}),
         R"({"id":0,"name":"","email":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"
         "\n"},
        {"appointment", Compact(appointment),
         R"({"id":3,"patient_id":7,"date_time":"2030-01-01T10:00:00.5+01:00"})"
         "\n"},
        {"login response", Compact(dto::LoginResponse{"a.b.c"}),
         R"({"token":"a.b.c"})"
         "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, c.expected) << c.name;
    }
}

TEST(RecordsTest, RequestRecordsReadTheirJsonNames) {
    dto::RegisterPatientRequest registration;
    ASSERT_TRUE(
        json::Decode(R"({"name":"Ana","email":"a@x.io","password":"pw"})", registration).ok());
    EXPECT_EQ(registration.Name, "Ana");
    EXPECT_EQ(registration.Email, "a@x.io");
    EXPECT_EQ(registration.Password, "pw");

    dto::LoginRequest login;
    ASSERT_TRUE(json::Decode(R"({"email":"a@x.io","password":"pw"})", login).ok());
    EXPECT_EQ(login.Email, "a@x.io");
    EXPECT_EQ(login.Password, "pw");

    dto::CreateAppointmentRequest booking;
    ASSERT_TRUE(
        json::Decode(R"({"patient_id":9,"date_time":"2030-01-01T10:00:00Z"})", booking).ok());
    EXPECT_EQ(booking.PatientID, 9);
    EXPECT_EQ(booking.DateTime, At("2030-01-01T10:00:00Z"));

    dto::UpdateAppointmentRequest rescheduling;
    ASSERT_TRUE(json::Decode(R"({"date_time":"2031-02-03T04:05:06-03:00"})", rescheduling).ok());
    EXPECT_EQ(rescheduling.DateTime, At("2031-02-03T04:05:06-03:00"));
}

TEST(RecordsTest, PatientPasswordIsNeverReadFromJson) {
    entities::Patient patient;
    // Both spellings are tried, so neither the lower-case key nor the field's own spelling can
    // fill the password; decoding still succeeds and reads the name.
    ASSERT_TRUE(json::Decode(R"({"name":"Ana","password":"x","Password":"y"})", patient).ok());
    EXPECT_EQ(patient.Name, "Ana");
    EXPECT_EQ(patient.Password, "");
}

}  // namespace
}  // namespace talvora
