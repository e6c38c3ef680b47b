#include "internal/interfaces/routes/routes.hpp"

#include "internal/interfaces/middleware/auth_middleware.hpp"

namespace talvora::routes {
namespace {

// A handler calling `operation` on an object that lives as long as the route table.
template <typename Handler>
http::Handler Bind(std::shared_ptr<const Handler> object,
                   boost::asio::awaitable<Error> (Handler::*operation)(http::Context&) const) {
    return [object = std::move(object), operation](http::Context& c) {
        return ((*object).*operation)(c);
    };
}

}  // namespace

void InitRoutes(http::Server& e, std::shared_ptr<const handlers::PatientHandler> patientHandler,
                std::shared_ptr<const handlers::AppointmentHandler> appointmentHandler,
                const std::string& jwtSecret) {
    using handlers::AppointmentHandler;
    using handlers::PatientHandler;

    e.Add("POST", "/register", Bind(patientHandler, &PatientHandler::Register));
    e.Add("POST", "/login", Bind(patientHandler, &PatientHandler::Login));

    http::Group guarded = e.NewGroup("");
    guarded.Use(middleware::JWTMiddleware(jwtSecret));
    guarded.Add("POST", "/appointments", Bind(appointmentHandler, &AppointmentHandler::Create));
    guarded.Add("GET", "/appointments",
                Bind(appointmentHandler, &AppointmentHandler::GetAllAppointmentByPatientID));
    guarded.Add("GET", "/appointments/:id", Bind(appointmentHandler, &AppointmentHandler::GetByID));
    guarded.Add("PUT", "/appointments/:id", Bind(appointmentHandler, &AppointmentHandler::Update));
    guarded.Add("PATCH", "/appointments/:id",
                Bind(appointmentHandler, &AppointmentHandler::Update));
    guarded.Add("DELETE", "/appointments/:id",
                Bind(appointmentHandler, &AppointmentHandler::Delete));
}

}  // namespace talvora::routes
