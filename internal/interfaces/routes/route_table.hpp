#pragma once

#include <array>
#include <string_view>

namespace talvora::routes {

// Which handler operation answers a route.
enum class Endpoint {
    Register,
    Login,
    CreateAppointment,
    ListAppointments,
    AppointmentByID,
    UpdateAppointment,
    DeleteAppointment,
};

struct RouteEntry {
    std::string_view method;
    std::string_view pattern;
    Endpoint endpoint;
    bool guarded;  // behind the token guard
};

// The service's route table. InitRoutes registers it, the router test and the request fuzz
// target route over it, so a route added here reaches all three. Open routes come first: they
// are registered before the guarded group and its not-found routes.
inline constexpr std::array kRouteTable{
    RouteEntry{"POST", "/register", Endpoint::Register, false},
    RouteEntry{"POST", "/login", Endpoint::Login, false},
    RouteEntry{"POST", "/appointments", Endpoint::CreateAppointment, true},
    RouteEntry{"GET", "/appointments", Endpoint::ListAppointments, true},
    RouteEntry{"GET", "/appointments/:id", Endpoint::AppointmentByID, true},
    RouteEntry{"PUT", "/appointments/:id", Endpoint::UpdateAppointment, true},
    RouteEntry{"PATCH", "/appointments/:id", Endpoint::UpdateAppointment, true},
    RouteEntry{"DELETE", "/appointments/:id", Endpoint::DeleteAppointment, true},
};

}  // namespace talvora::routes
