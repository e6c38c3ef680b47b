/*
 * Turns booking operations into calls on a shared appointment repository, adding little beyond the
 * clash test and the parsing of an id from text. Creating does not run the clash test, so a caller
 * that needs it awaits HasAppointmentAt first. Repository errors reach the caller unchanged. The
 * coroutines read the repository pointer through the service, so the service must outlive each one
 * until it finishes.
 */
#include "internal/application/services/appointment_service.hpp"

#include <algorithm>

#include "internal/platform/text/parse_int.hpp"

namespace talvora::services {

AppointmentService::AppointmentService(
    std::shared_ptr<const repositories::AppointmentRepository> appointmentRepo)
    : appointmentRepo_(std::move(appointmentRepo)) {}

boost::asio::awaitable<Error> AppointmentService::CreateAppointment(datetime::DateTime dateTime,
                                                                    std::int64_t patientID) const {
    // The record's id is 0 because a new appointment has none to give yet.
    co_return co_await appointmentRepo_->Create(entities::Appointment{0, patientID, dateTime});
}

boost::asio::awaitable<Result<bool>> AppointmentService::HasAppointmentAt(
    datetime::DateTime dateTime, std::int64_t patientID) const {
    auto appointments =
        co_await appointmentRepo_->GetAllByPatientID(async::CancelOnDemand{}, patientID);
    // A failed listing must surface as an error; answering false here would report the instant as
    // free.
    if (!appointments) {
        co_return appointments.error();
    }
    // Scans the patient's whole listing and stops at the first equal instant; an empty listing
    // gives false.
    co_return std::any_of(
        appointments->begin(), appointments->end(),
        [&dateTime](const entities::Appointment& held) { return held.DateTime == dateTime; });
}

// Not a coroutine: the listing awaits the repository's own, one frame and one resumption fewer.
boost::asio::awaitable<Result<std::vector<entities::Appointment>>>
AppointmentService::GetAllByPatientID(async::CancelOnDemand ctx, std::int64_t patientID) const {
    return appointmentRepo_->GetAllByPatientID(std::move(ctx), patientID);
}

boost::asio::awaitable<Result<std::optional<entities::Appointment>>> AppointmentService::GetByID(
    async::CancelToken ctx, std::string id) const {
    co_return co_await appointmentRepo_->GetByID(std::move(ctx), std::move(id));
}

boost::asio::awaitable<Error> AppointmentService::UpdateAppointment(std::string idStr,
                                                                    datetime::DateTime newDate,
                                                                    std::int64_t ownerID) const {
    const auto id = text::ParseInt64(idStr);
    if (!id) {
        co_return id.error();
    }
    // The background token keeps this write independent of a request's cancellation, unlike
    // DeleteAppointment. For example, "42" with owner 7 is sent as Appointment{42, 7, newDate}.
    co_return co_await appointmentRepo_->Update(async::CancelToken::Background(),
                                                entities::Appointment{*id, ownerID, newDate});
}

boost::asio::awaitable<Error> AppointmentService::DeleteAppointment(async::CancelToken ctx,
                                                                    std::int64_t id) const {
    co_return co_await appointmentRepo_->Delete(std::move(ctx), id);
}

std::shared_ptr<AppointmentService> NewAppointmentService(
    std::shared_ptr<const repositories::AppointmentRepository> appointmentRepo) {
    return std::make_shared<AppointmentService>(std::move(appointmentRepo));
}

}  // namespace talvora::services
