#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "internal/application/services/appointment_service.hpp"
#include "internal/platform/http/routing/context.hpp"

namespace talvora::handlers {

// The appointment routes. Each runs behind the token guard and acts only on the caller's own
// appointments; every outcome is answered here.
class AppointmentHandler {
  public:
    explicit AppointmentHandler(
        std::shared_ptr<const services::AppointmentService> appointmentService);

    boost::asio::awaitable<Error> Create(http::Context& c) const;
    boost::asio::awaitable<Error> GetAllAppointmentByPatientID(http::Context& c) const;
    boost::asio::awaitable<Error> GetByID(http::Context& c) const;
    boost::asio::awaitable<Error> Update(http::Context& c) const;
    boost::asio::awaitable<Error> Delete(http::Context& c) const;

  private:
    std::shared_ptr<const services::AppointmentService> appointmentService_;
};

std::shared_ptr<AppointmentHandler> NewAppointmentHandler(
    std::shared_ptr<const services::AppointmentService> appointmentService);

}  // namespace talvora::handlers
