/*
 * Builds the service's routing from the constant route table, in two passes: open routes go
 * straight onto the dispatcher, then guarded ones into a group that carries the token check. Each
 * table entry names an endpoint, which is mapped to a member function bound to a shared handler
 * object. A new endpoint therefore needs both a table entry and a case in the switch.
 */
#include "internal/interfaces/routes/routes.hpp"

#include "internal/interfaces/middleware/auth_middleware.hpp"
#include "internal/interfaces/routes/route_table.hpp"

namespace talvora::routes {
namespace {

// A handler calling `operation` on an object that lives as long as the route table.
template <typename Handler>
http::Handler Bind(std::shared_ptr<const Handler> object,
                   boost::asio::awaitable<Error> (Handler::*operation)(http::Context&) const) {
    // The closure holds a shared_ptr, so the handler object lives as long as the route does. It
    // passes the operation's awaitable straight through without a coroutine of its own.
    return [object = std::move(object), operation](http::Context& c) {
        return ((*object).*operation)(c);
    };
}

struct Handlers {
    std::shared_ptr<const handlers::PatientHandler> patient;
    std::shared_ptr<const handlers::AppointmentHandler> appointment;
};

http::Handler HandlerFor(Endpoint endpoint, const Handlers& h) {
    using handlers::AppointmentHandler;
    using handlers::PatientHandler;
    // There is no default case, so a compiler with switch warnings on can point out an endpoint
    // that was added to the enum but not here.
    switch (endpoint) {
        case Endpoint::Register:
            return Bind(h.patient, &PatientHandler::Register);
        case Endpoint::Login:
            return Bind(h.patient, &PatientHandler::Login);
        case Endpoint::CreateAppointment:
            return Bind(h.appointment, &AppointmentHandler::Create);
        case Endpoint::ListAppointments:
            return Bind(h.appointment, &AppointmentHandler::GetAllAppointmentByPatientID);
        case Endpoint::AppointmentByID:
            return Bind(h.appointment, &AppointmentHandler::GetByID);
        case Endpoint::UpdateAppointment:
            return Bind(h.appointment, &AppointmentHandler::Update);
        case Endpoint::DeleteAppointment:
            return Bind(h.appointment, &AppointmentHandler::Delete);
    }
    return http::NotFoundHandler();  // not reached: the switch names every endpoint
}

}  // namespace

void InitRoutes(http::Server& e, std::shared_ptr<const handlers::PatientHandler> patientHandler,
                std::shared_ptr<const handlers::AppointmentHandler> appointmentHandler,
                const std::string& jwtSecret) {
    // Takes over the caller's pointers once; each bound route then copies the one it needs, so
    // this local may go when the function returns.
    const Handlers handlers{std::move(patientHandler), std::move(appointmentHandler)};
    for (const RouteEntry& route : kRouteTable) {
        if (!route.guarded) {
            e.Routing().Add(route.method, route.pattern, HandlerFor(route.endpoint, handlers));
        }
    }
    http::Group guarded = e.Routing().NewGroup("");
    // The guard is attached before any guarded route is added to the group.
    guarded.Use(middleware::JWTMiddleware(jwtSecret));
    // Two entries may share an endpoint: PUT and PATCH on /appointments/:id both end in
    // AppointmentHandler::Update.
    for (const RouteEntry& route : kRouteTable) {
        if (route.guarded) {
            guarded.Add(route.method, route.pattern, HandlerFor(route.endpoint, handlers));
        }
    }
}

}  // namespace talvora::routes
