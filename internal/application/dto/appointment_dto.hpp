#pragma once

#include <cstdint>
#include <tuple>

#include "internal/platform/json/fields.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::dto {

// The body of a booking. PatientID is part of the shape clients send, but the booking always
// belongs to the caller, so the handler overwrites it.
struct CreateAppointmentRequest {
    std::int64_t PatientID = 0;
    datetime::DateTime DateTime;

    static constexpr auto Fields() {
        return std::make_tuple(
            json::MakeField("patient_id", "PatientID", &CreateAppointmentRequest::PatientID),
            json::MakeField("date_time", "DateTime", &CreateAppointmentRequest::DateTime));
    }
};

// The body of a rescheduling (PUT and PATCH alike: the date-time is the only field).
struct UpdateAppointmentRequest {
    datetime::DateTime DateTime;

    static constexpr auto Fields() {
        return std::make_tuple(
            json::MakeField("date_time", "DateTime", &UpdateAppointmentRequest::DateTime));
    }
};

}  // namespace talvora::dto
