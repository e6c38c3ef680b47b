/*
 * Answers the HTTP requests that book, list, show, move and cancel a patient's appointments. Each
 * handler takes the caller's id from the request's value store, leaves the work to the shared
 * appointment service and turns the result into a JSON answer. The first check that fails ends the
 * request: body and date are tested before any service call, existence and ownership before an
 * existing appointment is shown or changed. The handler object holds nothing but the service
 * pointer, so requests share no other state through it.
 */
#include "internal/interfaces/handlers/appointment_handler.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "internal/application/dto/appointment_dto.hpp"
#include "internal/domain/repositories/errors.hpp"
#include "internal/interfaces/handlers/answers.hpp"
#include "internal/platform/http/body/body_decoder.hpp"
#include "internal/platform/http/routing/json_answer.hpp"
#include "internal/platform/log/output.hpp"
#include "internal/platform/text/parse_int.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::handlers {
namespace {

// The guard stored the caller's id; a route without the guard reaching here is a wiring fault.
std::int64_t CallerID(http::Context& c) {
    const auto id = c.Values().GetAs<std::int64_t>("user_id");
    if (!id) {
        throw std::logic_error("user_id missing from the request's value store");
    }
    return *id;
}

// A booking or rescheduling the table refused because the instant is taken is a clash like
// the one the service's own test finds; any other failure is the server's.
// A failed lookup before a change: an id the database could not read names no appointment;
// any other failure (the database unreachable, a time-out) is no answer about the appointment.
const utils::APIError& LookupFailure(const Error& error) {
    return error.as<repositories::UnreadableAppointmentID>() != nullptr
               ? utils::ErrAppointmentNotFound
               : utils::ErrInternalServer;
}

const utils::APIError& ChangeFailure(const Error& error) {
    return error.as<repositories::AppointmentTaken>() != nullptr ? utils::ErrAppointmentConflict
                                                                 : utils::ErrInternalServer;
}

}  // namespace

// Shares ownership of the service, which therefore lives at least as long as the handler. The
// pointer must not be null: the methods use it without a test.
AppointmentHandler::AppointmentHandler(
    std::shared_ptr<const services::AppointmentService> appointmentService)
    : appointmentService_(std::move(appointmentService)) {}

boost::asio::awaitable<Error> AppointmentHandler::Create(http::Context& c) const {
    const std::int64_t caller = CallerID(c);
    dto::CreateAppointmentRequest req;
    if (http::Decode(c, req).failed()) {
        co_return co_await AnswerError(c, utils::ErrValidationFailed);
    }
    // Set after decoding, so the booking is for the caller whatever the body left in this field.
    req.PatientID = caller;
    // An unset date gets its own error instead of being compared with the clock.
    if (req.DateTime.IsZero()) {
        co_return co_await AnswerError(c, utils::ErrInvalidDateTime);
    }
    // Only a strictly earlier instant is refused; one equal to the current time passes.
    if (req.DateTime < datetime::Now()) {
        co_return co_await AnswerError(c, utils::ErrPastAppointment);
    }
    const auto clash = co_await appointmentService_->HasAppointmentAt(req.DateTime, req.PatientID);
    // Two levels: `!clash` means the lookup failed, while `*clash` is its answer. A failed lookup
    // must not be read as a free slot.
    if (!clash) {
        co_return co_await AnswerError(c, utils::ErrInternalServer);
    }
    if (*clash) {
        co_return co_await AnswerError(c, utils::ErrAppointmentConflict);
    }
    // The test above and this write are separate steps, so another booking can take the instant in
    // between. ChangeFailure turns the table's refusal into the same conflict answer.
    if (Error error = co_await appointmentService_->CreateAppointment(req.DateTime, req.PatientID);
        error.failed()) {
        co_return co_await AnswerError(c, ChangeFailure(error));
    }
    co_return co_await AnswerText(c, 201, "message", "Consulta agendada com sucesso");
}

boost::asio::awaitable<Error> AppointmentHandler::GetAllAppointmentByPatientID(
    http::Context& c) const {
    const std::int64_t caller = CallerID(c);
    // Asked for only by a long listing: a quick one costs no watch on the connection.
    const async::CancelOnDemand cancellation([&c] { return c.Cancellation(); });
    // The on-demand cancellation refers to `c`, so the call is awaited here, while both are still
    // alive.
    const auto appointments = co_await appointmentService_->GetAllByPatientID(cancellation, caller);
    if (!appointments) {
        const Error error = appointments.error();
        // `known` points into `error`, which is why the error is kept in a named local. An error
        // from the catalogue keeps its own status; others become a server error.
        if (const auto* known = error.as<utils::APIError>()) {
            co_return co_await AnswerError(c, *known);
        }
        co_return co_await AnswerError(c, utils::ErrInternalServer);
    }
    // A patient without appointments gets the not-found answer, not a 200 with an empty list.
    if (appointments->empty()) {
        co_return co_await AnswerError(c, utils::ErrAppointmentNotFound);
    }
    co_return co_await http::JSONList(c, 200, *appointments);
}

boost::asio::awaitable<Error> AppointmentHandler::GetByID(http::Context& c) const {
    // An owned copy in the coroutine's frame, valid across the suspensions below.
    const std::string id(c.Param("id"));
    const std::int64_t caller = CallerID(c);
    const auto found = co_await appointmentService_->GetByID(c.Cancellation(), id);
    // The result has three outcomes: `!found` is a failed lookup, `!*found` means no such
    // appointment, and `**found` is the appointment itself.
    if (!found) {
        co_return co_await AnswerError(c, utils::ErrInternalServer);
    }
    if (!*found) {
        co_return co_await AnswerError(c, utils::ErrAppointmentNotFound);
    }
    if ((*found)->PatientID != caller) {
        co_return co_await AnswerError(c, utils::ErrForbidden);
    }
    co_return co_await http::JSON(c, 200, **found);
}

boost::asio::awaitable<Error> AppointmentHandler::Update(http::Context& c) const {
    const std::string id(c.Param("id"));
    const std::int64_t caller = CallerID(c);
    dto::UpdateAppointmentRequest req;
    // The body and the date are settled first, so a request that fails on them costs no lookup.
    if (http::Decode(c, req).failed()) {
        co_return co_await AnswerError(c, utils::ErrValidationFailed);
    }
    if (req.DateTime.IsZero()) {
        co_return co_await AnswerError(c, utils::ErrInvalidDateTime);
    }
    if (req.DateTime < datetime::Now()) {
        co_return co_await AnswerError(c, utils::ErrPastAppointment);
    }
    const auto found = co_await appointmentService_->GetByID(c.Cancellation(), id);
    if (!found) {
        // An id the database cannot read is answered as not found here, not as a server error.
        co_return co_await AnswerError(c, LookupFailure(found.error()));
    }
    if (!*found) {
        co_return co_await AnswerError(c, utils::ErrAppointmentNotFound);
    }
    // Ownership comes before the clash test and the write, so a request for another patient's
    // appointment reaches neither.
    if ((*found)->PatientID != caller) {
        co_return co_await AnswerError(c, utils::ErrForbidden);
    }
    // Unlike the lookup above, the clash test and the update get no cancellation token, so a
    // cancelled request is not passed on to them.
    const auto clash = co_await appointmentService_->HasAppointmentAt(req.DateTime, caller);
    if (!clash) {
        co_return co_await AnswerError(c, utils::ErrInternalServer);
    }
    if (*clash) {
        co_return co_await AnswerError(c, utils::ErrAppointmentConflict);
    }
    // As in Create, the instant can be taken after the clash test, and ChangeFailure then answers
    // with the conflict.
    if (Error error = co_await appointmentService_->UpdateAppointment(id, req.DateTime, caller);
        error.failed()) {
        co_return co_await AnswerError(c, ChangeFailure(error));
    }
    co_return co_await AnswerText(c, 200, "message", "Consulta atualizada com sucesso");
}

boost::asio::awaitable<Error> AppointmentHandler::Delete(http::Context& c) const {
    const std::string idText(c.Param("id"));
    const std::int64_t caller = CallerID(c);
    const auto found = co_await appointmentService_->GetByID(c.Cancellation(), idText);
    if (!found) {
        co_return co_await AnswerError(c, LookupFailure(found.error()));
    }
    if (!*found) {
        co_return co_await AnswerError(c, utils::ErrAppointmentNotFound);
    }
    // Refers into `found`, which stays alive to the end of the coroutine; the log text below still
    // reads it.
    const entities::Appointment& appointment = **found;
    if (appointment.PatientID != caller) {
        co_return co_await AnswerError(c, utils::ErrForbidden);
    }
    // The lookup takes the id as text but the deletion needs a number. Text that found an
    // appointment and still does not parse as a 64-bit integer gets a 400.
    const auto id = text::ParseInt64(idText);
    if (!id) {
        co_return co_await AnswerText(c, 400, "error", "ID inválido");
    }
    if ((co_await appointmentService_->DeleteAppointment(c.Cancellation(), *id)).failed()) {
        // Written only when the deletion failed, despite the wording of an attempt. The write's
        // own result is dropped, so a failing stdout does not change the answer.
        static_cast<void>(logging::WriteStdout(
            "Tentando deletar appointment ID: " + idText + "\n" +
            "UserID do token: " + std::to_string(caller) + "\n" +
            "appointment.PatientID: " + std::to_string(appointment.PatientID) + "\n"));
        co_return co_await AnswerError(c, utils::ErrInternalServer);
    }
    co_return co_await AnswerText(c, 200, "message", "Consulta cancelada com sucesso");
}

std::shared_ptr<AppointmentHandler> NewAppointmentHandler(
    std::shared_ptr<const services::AppointmentService> appointmentService) {
    return std::make_shared<AppointmentHandler>(std::move(appointmentService));
}

}  // namespace talvora::handlers
