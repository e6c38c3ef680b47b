#pragma once

#include <string>
#include <tuple>

#include "internal/platform/json/fields.hpp"

namespace talvora::dto {

// The body of a registration.
struct RegisterPatientRequest {
    std::string Name;
    std::string Email;
    std::string Password;  // as typed; hashed before it is stored

    static constexpr auto Fields() {
        return std::make_tuple(
            json::MakeField("name", "Name", &RegisterPatientRequest::Name),
            json::MakeField("email", "Email", &RegisterPatientRequest::Email),
            json::MakeField("password", "Password", &RegisterPatientRequest::Password));
    }
};

}  // namespace talvora::dto
