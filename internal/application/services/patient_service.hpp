/*
 * Declares a service that registers and deletes patients through asio coroutines, built over a
 * repository and a password hasher it shares with other owners. Both operations take their
 * arguments by value, so the caller's strings need not outlive a suspended call.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/application/dto/patient_dto.hpp"
#include "internal/application/services/password_hasher.hpp"
#include "internal/domain/repositories/patient_repository.hpp"
#include "internal/platform/async/cancel.hpp"

namespace talvora::services {

// Registers patients.
class PatientService {
  public:
    PatientService(std::shared_ptr<const repositories::PatientRepository> patientRepo,
                   std::shared_ptr<const PasswordHasher> hasher);

    // ErrPatientAlreadyExists for a stored address; repository and hashing errors unchanged.
    boost::asio::awaitable<Error> Register(async::CancelToken ctx,
                                           dto::RegisterPatientRequest req) const;
    // Unlike Register this takes no cancel token, so a caller has none with which to cut a
    // deletion short.
    boost::asio::awaitable<Error> Delete(std::string id) const;

  private:
    std::shared_ptr<const repositories::PatientRepository> patientRepo_;
    std::shared_ptr<const PasswordHasher> hasher_;
};

std::shared_ptr<PatientService> NewPatientService(
    std::shared_ptr<const repositories::PatientRepository> patientRepo,
    std::shared_ptr<const PasswordHasher> hasher);

}  // namespace talvora::services
