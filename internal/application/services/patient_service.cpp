#include "internal/application/services/patient_service.hpp"

#include "internal/domain/repositories/errors.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::services {

PatientService::PatientService(std::shared_ptr<const repositories::PatientRepository> patientRepo,
                               std::shared_ptr<const PasswordHasher> hasher)
    : patientRepo_(std::move(patientRepo)), hasher_(std::move(hasher)) {}

boost::asio::awaitable<Error> PatientService::Register(async::CancelToken ctx,
                                                       dto::RegisterPatientRequest req) const {
    auto exists = co_await patientRepo_->EmailExists(ctx, req.Email);
    if (!exists) {
        co_return exists.error();
    }
    if (*exists) {
        co_return utils::ErrPatientAlreadyExists;
    }
    // The insert below runs under the same context: when the client has gone by now it would
    // be refused, so the hash may be skipped.
    auto hash = co_await hasher_->Hash(std::move(req.Password), ctx);
    if (!hash) {
        co_return hash.error();
    }
    entities::Patient patient;
    patient.Name = std::move(req.Name);
    patient.Email = std::move(req.Email);
    patient.Password = std::move(*hash);
    Error stored = co_await patientRepo_->Create(std::move(ctx), patient);
    // A registration of the same address that raced past the check above lost at the table.
    if (stored.as<repositories::DuplicateEmail>() != nullptr) {
        co_return utils::ErrPatientAlreadyExists;
    }
    co_return stored;
}

boost::asio::awaitable<Error> PatientService::Delete(std::string id) const {
    co_return co_await patientRepo_->Delete(std::move(id));
}

std::shared_ptr<PatientService> NewPatientService(
    std::shared_ptr<const repositories::PatientRepository> patientRepo,
    std::shared_ptr<const PasswordHasher> hasher) {
    return std::make_shared<PatientService>(std::move(patientRepo), std::move(hasher));
}

}  // namespace talvora::services
