#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/platform/json/fields.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::entities {

// A registered patient, as stored.
struct Patient {
    std::int64_t ID = 0;
    std::string Name;
    std::string Email;
    std::string Password;  // the bcrypt hash; left out of Fields() so no answer can ever carry it
    datetime::DateTime CreatedAt;
    datetime::DateTime UpdatedAt;

    static constexpr auto Fields() {
        return std::make_tuple(json::MakeField("id", "ID", &Patient::ID),
                               json::MakeField("name", "Name", &Patient::Name),
                               json::MakeField("email", "Email", &Patient::Email),
                               json::MakeField("created_at", "CreatedAt", &Patient::CreatedAt),
                               json::MakeField("updated_at", "UpdatedAt", &Patient::UpdatedAt));
    }
};

}  // namespace talvora::entities
