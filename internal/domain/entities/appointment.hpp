/*
 * Plain data for one booking, with a compile-time field list that lets generic code walk its
 * members.
 */
#pragma once

#include <cstdint>
#include <tuple>

#include "internal/platform/json/fields.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::entities {

// A booked appointment, owned by one patient.
struct Appointment {
    std::int64_t ID = 0;
    std::int64_t PatientID = 0;
    datetime::DateTime DateTime;

    // Ties each member to its two names; a member added above stays out of this list until it gets
    // an entry here.
    static constexpr auto Fields() {
        return std::make_tuple(json::MakeField("id", "ID", &Appointment::ID),
                               json::MakeField("patient_id", "PatientID", &Appointment::PatientID),
                               json::MakeField("date_time", "DateTime", &Appointment::DateTime));
    }
};

}  // namespace talvora::entities
