#include "internal/infrastructure/repositories/appointment_repository_impl.hpp"

#include "internal/domain/repositories/errors.hpp"
#include "internal/platform/async/yield.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/platform/pg/errors.hpp"

namespace talvora::repositories {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kInsertAppointment =
    "\n\t\tINSERT INTO appointment (patient_id, date_time)\n\t\tVALUES ($1, $2)\n\t\t";
constexpr std::string_view kDeleteAppointment = "DELETE FROM appointment WHERE id = $1";
constexpr std::string_view kAppointmentsOfPatient =
    "SELECT id, patient_id, date_time FROM appointment WHERE patient_id = $1";
constexpr std::string_view kAppointmentByID =
    "SELECT id, patient_id, date_time FROM appointment WHERE id = $1";
constexpr std::string_view kRescheduleAppointment =
    "UPDATE appointment SET date_time = $1 WHERE id = $2";

constexpr std::string_view kInstantRule = "appointment_patient_id_date_time_key";

// The patient already holding the instant, told apart from other failures.
Error RecogniseTakenInstant(Error error) {
    const auto* refused = error.as<pg::ServerError>();
    if (refused != nullptr && refused->sqlstate == pg::kUniqueViolation &&
        refused->constraint == kInstantRule) {
        return AppointmentTaken{std::move(error)};
    }
    return error;
}

// The id text the database could not read (a data exception, class 22, such as an invalid
// number or one out of range, or a byte no text may hold), told apart from other failures.
Error RecogniseUnreadableID(Error error) {
    const auto* refused = error.as<pg::ServerError>();
    const bool unreadable = (refused != nullptr && refused->sqlstate.starts_with("22")) ||
                            error.as<pg::UnsendableParameter>() != nullptr;
    if (unreadable) {
        return UnreadableAppointmentID{std::move(error)};
    }
    return error;
}

class appointmentRepositoryImpl final : public AppointmentRepository {
  public:
    explicit appointmentRepositoryImpl(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}

    asio::awaitable<Error> Create(entities::Appointment appointment) const override {
        // Shares its commit with the bookings and reschedulings sent beside it.
        Error error =
            co_await db_->WriteInBatch(appointment.PatientID, kInsertAppointment,
                                       pg::Params(appointment.PatientID, appointment.DateTime));
        if (error) {
            logging::Print("Erro ao criar consulta: " + error.message());
            co_return RecogniseTakenInstant(std::move(error));
        }
        co_return Error{};
    }

    asio::awaitable<Error> Delete(async::CancelToken ctx, std::int64_t id) const override {
        co_return co_await db_->Exec(std::move(ctx), kDeleteAppointment, pg::Params(id));
    }

    asio::awaitable<Result<std::vector<entities::Appointment>>> GetAllByPatientID(
        async::CancelToken ctx, std::int64_t id) const override {
        // Nothing can cancel a batched read; a caller that may go away gets a statement of its
        // own, which its cancellation stops on the server.
        Result<pg::Rows> rows = Error{};
        if (ctx.CanCancel()) {
            rows = co_await db_->Query(std::move(ctx), kAppointmentsOfPatient, pg::Params(id));
        } else {
            rows = co_await db_->ReadInBatch(id, kAppointmentsOfPatient, pg::Params(id));
        }
        if (!rows) {
            co_return rows.error();
        }
        std::vector<entities::Appointment> appointments;
        appointments.reserve(static_cast<std::size_t>(rows->Count()));
        for (int row = 0; row < rows->Count(); ++row) {
            if (row != 0 && static_cast<std::size_t>(row) % async::kElementsBetweenPauses == 0) {
                co_await async::Yield();  // a long listing leaves the thread to others now and then
            }
            entities::Appointment& appointment = appointments.emplace_back();
            if (Error error =
                    rows->Scan(row, appointment.ID, appointment.PatientID, appointment.DateTime)) {
                co_return error;
            }
        }
        co_return appointments;
    }

    asio::awaitable<Result<std::optional<entities::Appointment>>> GetByID(
        async::CancelToken ctx, std::string id) const override {
        entities::Appointment appointment;
        Error error =
            co_await db_->QueryRow(std::move(ctx), kAppointmentByID, pg::Params(id), appointment.ID,
                                   appointment.PatientID, appointment.DateTime);
        if (error.as<pg::NoRows>() != nullptr) {
            co_return std::optional<entities::Appointment>{};
        }
        if (error) {
            logging::Print("Erro ao buscar consulta por ID: " + error.message());
            co_return RecogniseUnreadableID(std::move(error));
        }
        co_return std::optional<entities::Appointment>(appointment);
    }

    asio::awaitable<Error> Update(async::CancelToken ctx,
                                  entities::Appointment appointment) const override {
        // The owner, when the caller names it, keys the write: it then goes through the
        // connection that carries that patient's other writes.
        Error error;
        if (ctx.CanCancel()) {
            error = co_await db_->Exec(std::move(ctx), kRescheduleAppointment,
                                       pg::Params(appointment.DateTime, appointment.ID));
        } else {
            error = co_await db_->WriteInBatch(appointment.PatientID, kRescheduleAppointment,
                                               pg::Params(appointment.DateTime, appointment.ID));
        }
        co_return RecogniseTakenInstant(std::move(error));
    }

  private:
    std::shared_ptr<pg::Pool> db_;
};

}  // namespace

std::shared_ptr<AppointmentRepository> NewAppointmentRepository(std::shared_ptr<pg::Pool> db) {
    return std::make_shared<appointmentRepositoryImpl>(std::move(db));
}

}  // namespace talvora::repositories
