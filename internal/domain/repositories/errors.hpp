#pragma once

#include <string>

#include "internal/platform/errors/error.hpp"

namespace talvora::repositories {

// A registration the table refused because the address is already stored. Its text is the
// database's own, unchanged.
struct DuplicateEmail {
    talvora::Error cause;
    [[nodiscard]] std::string Error() const { return cause.message(); }
    [[nodiscard]] talvora::Error Unwrap() const { return cause; }
};

// A booking or rescheduling the table refused because the patient already holds that instant.
struct AppointmentTaken {
    talvora::Error cause;
    [[nodiscard]] std::string Error() const { return cause.message(); }
    [[nodiscard]] talvora::Error Unwrap() const { return cause; }
};

// A lookup by id whose text the database could not read as an id (letters, a number out of
// range, bytes that are no text): no appointment has it. Any other failed lookup stays a failure.
struct UnreadableAppointmentID {
    talvora::Error cause;
    [[nodiscard]] std::string Error() const { return cause.message(); }
    [[nodiscard]] talvora::Error Unwrap() const { return cause; }
};

}  // namespace talvora::repositories
