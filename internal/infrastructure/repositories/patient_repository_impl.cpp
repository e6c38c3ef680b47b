#include "internal/infrastructure/repositories/patient_repository_impl.hpp"

#include "internal/domain/repositories/errors.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::repositories {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kInsertPatient =
    "\n        INSERT INTO patient (name, email, password, created_at, updated_at) \n"
    "        VALUES ($1, $2, $3, $4, $5) \n"
    "        RETURNING id\n    ";
constexpr std::string_view kPatientByEmail =
    "\n\t\tSELECT id, name, email, password, created_at, updated_at \n\t\tFROM patient \n\t\tWHERE "
    "email = $1\n\t";
constexpr std::string_view kEmailExists = "SELECT EXISTS(SELECT 1 FROM patient WHERE email = $1)";
constexpr std::string_view kPatientByID =
    "SELECT id, name, email, password, created_at, updated_at FROM patient WHERE id = $1";
constexpr std::string_view kDeletePatient = "DELETE FROM patient WHERE id = $1";

constexpr std::string_view kEmailRule = "patient_email_key";

class patientRepositoryImpl final : public PatientRepository {
  public:
    explicit patientRepositoryImpl(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}

    asio::awaitable<Error> Create(async::CancelToken ctx,
                                  entities::Patient& patient) const override {
        const chrono::DateTime now = chrono::Now();
        std::int64_t id = 0;
        Error error = co_await db_->QueryRow(
            std::move(ctx), kInsertPatient,
            pg::Params(patient.Name, patient.Email, patient.Password, now, now), id);
        if (error) {
            log::Print("Erro ao criar paciente: " + error.message());
            const auto* refused = error.as<pg::ServerError>();
            if (refused != nullptr && refused->sqlstate == pg::kUniqueViolation &&
                refused->constraint == kEmailRule) {
                co_return DuplicateEmail{error};
            }
            co_return error;
        }
        patient.ID = id;
        patient.CreatedAt = now;
        patient.UpdatedAt = now;
        co_return Error{};
    }

    asio::awaitable<Result<std::optional<entities::Patient>>> GetByEmail(
        async::CancelToken ctx, std::string email) const override {
        co_return co_await FindOne(std::move(ctx), kPatientByEmail, pg::Params(email));
    }

    asio::awaitable<Result<bool>> EmailExists(async::CancelToken ctx,
                                              std::string email) const override {
        bool exists = false;
        if (Error error =
                co_await db_->QueryRow(std::move(ctx), kEmailExists, pg::Params(email), exists)) {
            co_return error;
        }
        co_return exists;
    }

    asio::awaitable<Result<std::optional<entities::Patient>>> GetByID(
        async::CancelToken ctx, std::int64_t id) const override {
        co_return co_await FindOne(std::move(ctx), kPatientByID, pg::Params(id));
    }

    asio::awaitable<Error> Delete(std::string id) const override {
        co_return co_await db_->Exec(async::CancelToken::Background(), kDeletePatient,
                                     pg::Params(id));
    }

  private:
    asio::awaitable<Result<std::optional<entities::Patient>>> FindOne(async::CancelToken ctx,
                                                                      std::string_view sql,
                                                                      pg::Params params) const {
        entities::Patient patient;
        Error error = co_await db_->QueryRow(std::move(ctx), sql, std::move(params), patient.ID,
                                             patient.Name, patient.Email, patient.Password,
                                             patient.CreatedAt, patient.UpdatedAt);
        if (error.as<pg::NoRows>() != nullptr) {
            co_return std::optional<entities::Patient>{};
        }
        if (error) {
            co_return error;
        }
        co_return std::optional<entities::Patient>(std::move(patient));
    }

    std::shared_ptr<pg::Pool> db_;
};

}  // namespace

std::shared_ptr<PatientRepository> NewPatientRepository(std::shared_ptr<pg::Pool> db) {
    return std::make_shared<patientRepositoryImpl>(std::move(db));
}

}  // namespace talvora::repositories
