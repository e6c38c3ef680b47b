#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/repositories/appointment_repository.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::services {

// Books, lists, shows, reschedules and cancels appointments, and owns the clash test: a patient
// never holds two appointments at the same instant.
class AppointmentService {
  public:
    explicit AppointmentService(
        std::shared_ptr<const repositories::AppointmentRepository> appointmentRepo);

    boost::asio::awaitable<Error> CreateAppointment(datetime::DateTime dateTime,
                                                    std::int64_t patientID) const;
    // Whether the patient already holds an appointment at that instant (exact to the nanosecond).
    boost::asio::awaitable<Result<bool>> HasAppointmentAt(datetime::DateTime dateTime,
                                                          std::int64_t patientID) const;
    // The patient's appointments; a long listing asks for `ctx` (the request's).
    boost::asio::awaitable<Result<std::vector<entities::Appointment>>> GetAllByPatientID(
        async::CancelOnDemand ctx, std::int64_t patientID) const;
    boost::asio::awaitable<Result<std::optional<entities::Appointment>>> GetByID(
        async::CancelToken ctx, std::string id) const;
    // Fails with the conversion error, writing nothing, unless `idStr` is a decimal integer.
    // `ownerID`, when the caller knows whose appointment it is, goes with the record to the
    // repository, which sends the write through the connection carrying that patient's other
    // writes; it plays no part in the statement.
    boost::asio::awaitable<Error> UpdateAppointment(std::string idStr, datetime::DateTime newDate,
                                                    std::int64_t ownerID = 0) const;
    boost::asio::awaitable<Error> DeleteAppointment(async::CancelToken ctx, std::int64_t id) const;

  private:
    std::shared_ptr<const repositories::AppointmentRepository> appointmentRepo_;
};

std::shared_ptr<AppointmentService> NewAppointmentService(
    std::shared_ptr<const repositories::AppointmentRepository> appointmentRepo);

}  // namespace talvora::services
