#include "internal/infrastructure/repositories/appointment_repository_impl.hpp"

#include <chrono>

#include "internal/domain/repositories/errors.hpp"
#include "internal/infrastructure/repositories/long_reads.hpp"
#include "internal/platform/async/pacer.hpp"
#include "internal/platform/async/turns.hpp"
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

// A listing of this many rows or more takes tens of milliseconds of CPU, the database's and
// ours: the patient's next listings are read in pieces, resting between them, one at a time.
constexpr std::size_t kRowsPerPiece = async::kElementsBetweenPauses;
constexpr std::size_t kLongListingRows = 2 * kRowsPerPiece;
constexpr std::size_t kLongListingPatients = 4096;
constexpr std::chrono::minutes kLongListingMemory{10};
// Measured with bench/slow_listing.py (three clients listing 200,000 rows beside forty listing
// five) on two cores busy with the quick listings: see docs/performance.md. Resting alone,
// each long listing still takes its share of the machine, and three side by side take three
// shares; one at a time they take one. The others wait their turn: they are the slow ones.
constexpr std::size_t kLongListingsAtOnce = 1;
constexpr std::size_t kLongListingsWaiting = 64;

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
        if (error.failed()) {
            logging::Print("Erro ao criar consulta: " + error.message());
            co_return RecogniseTakenInstant(std::move(error));
        }
        co_return Error{};
    }

    asio::awaitable<Error> Delete(async::CancelToken ctx, std::int64_t id) const override {
        co_return co_await db_->Exec(std::move(ctx), kDeleteAppointment, pg::Params(id));
    }

    asio::awaitable<Result<std::vector<entities::Appointment>>> GetAllByPatientID(
        async::CancelOnDemand ctx, std::int64_t id) const override {
        if (longReads_.Long(id)) {
            co_return co_await ReadLongListing(ctx.Get(), id);
        }
        // A short listing is queued behind other reads: it is quick, and needs no
        // cancellation. (A long one that is not known yet runs alone all the same: the pool
        // sends reads of a key it saw slow as statements of their own.)
        auto rows = co_await db_->ReadInBatch(id, kAppointmentsOfPatient, pg::Params(id));
        if (!rows) {
            co_return rows.error();
        }
        std::vector<entities::Appointment> appointments;
        appointments.reserve(static_cast<std::size_t>(rows->Count()));
        for (int row = 0; row < rows->Count(); ++row) {
            if (row != 0 && static_cast<std::size_t>(row) % async::kElementsBetweenPauses == 0) {
                co_await async::Yield();  // a long listing leaves the thread to others now and then
            }
            if (Error error = ScanInto(appointments, *rows, row); error.failed()) {
                co_return error;
            }
        }
        longReads_.Read(id, appointments.size());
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
        if (error.failed()) {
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
    static Error ScanInto(std::vector<entities::Appointment>& appointments, const pg::Rows& rows,
                          int row) {
        entities::Appointment& appointment = appointments.emplace_back();
        return rows.Scan(row, appointment.ID, appointment.PatientID, appointment.DateTime);
    }

    // A listing known to be long: read in pieces, resting between them, and one at a time
    // (see kLongListingsAtOnce), under the caller's cancellation, which also gives up its turn.
    asio::awaitable<Result<std::vector<entities::Appointment>>> ReadLongListing(
        async::CancelToken ctx, std::int64_t id) const {
        auto turn = co_await longListings_.Take(ctx);
        if (!turn && turn.error().as<async::TurnsQueueFull>() == nullptr) {
            co_return turn.error();
        }
        // Beyond the queue's bound a long listing runs without a turn, paced all the same: the
        // queue only orders long listings and never refuses one.
        std::vector<entities::Appointment> appointments;
        async::Pacer pacer(async::kLongWorkShare, async::kLongestRest);
        const pg::Pool::PieceReader takePiece =
            [&appointments, &pacer](const pg::Rows& rows) -> asio::awaitable<Error> {
            for (int row = 0; row < rows.Count(); ++row) {
                if (Error error = ScanInto(appointments, rows, row); error.failed()) {
                    co_return error;
                }
            }
            co_await pacer.Rest();
            co_return Error{};
        };
        if (Error error = co_await db_->QueryInPieces(std::move(ctx), kAppointmentsOfPatient,
                                                      pg::Params(id), kRowsPerPiece, takePiece);
            error.failed()) {
            co_return error;
        }
        longReads_.Read(id, appointments.size());
        co_return appointments;
    }

    std::shared_ptr<pg::Pool> db_;
    mutable LongReads longReads_{kLongListingRows, kLongListingPatients, kLongListingMemory};
    mutable async::Turns longListings_{kLongListingsAtOnce, kLongListingsWaiting};
};

}  // namespace

std::shared_ptr<AppointmentRepository> NewAppointmentRepository(std::shared_ptr<pg::Pool> db) {
    return std::make_shared<appointmentRepositoryImpl>(std::move(db));
}

}  // namespace talvora::repositories
