#pragma once

#include <memory>
#include <string>

#include "internal/interfaces/handlers/appointment_handler.hpp"
#include "internal/interfaces/handlers/patient_handler.hpp"
#include "internal/platform/http/server.hpp"

namespace talvora::routes {

// Registers the route table (route_table.hpp): sign-up and sign-in are open; everything else sits
// behind the token guard, including the not-found routes, so an unknown path is 401 without a valid
// token and 404 with.
void InitRoutes(http::Server& e, std::shared_ptr<const handlers::PatientHandler> patientHandler,
                std::shared_ptr<const handlers::AppointmentHandler> appointmentHandler,
                const std::string& jwtSecret);

}  // namespace talvora::routes
