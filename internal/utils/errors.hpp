#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/platform/json/fields.hpp"

namespace talvora::utils {

// An error the service reports to clients in its own words: the text shown and the HTTP status
// it is sent under. It is both an error value and the body of the answer that carries it.
struct APIError {
    std::string Message;
    std::int64_t Code = 0;

    [[nodiscard]] std::string Error() const { return Message; }

    friend bool operator==(const APIError&, const APIError&) = default;

    static constexpr auto Fields() {
        return std::make_tuple(json::MakeField("message", "", &APIError::Message),
                               json::MakeField("code", "", &APIError::Code));
    }
};

// The catalogue. The entries are const so nobody can alter what every later request would send;
// a service fails with a copy of one of them.
extern const APIError ErrPatientAlreadyExists;
extern const APIError ErrInvalidCredentials;
extern const APIError ErrInvalidToken;
extern const APIError ErrValidationFailed;
extern const APIError ErrInvalidDateTime;
extern const APIError ErrPastAppointment;
extern const APIError ErrAppointmentConflict;
extern const APIError ErrInternalServer;
extern const APIError ErrAppointmentNotFound;
extern const APIError ErrForbidden;
// Sign-in for an account that met its limit of failed attempts; sent with a Retry-After header.
extern const APIError ErrTooManyLoginAttempts;

}  // namespace talvora::utils
