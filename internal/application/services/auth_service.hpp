#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/application/dto/auth_dto.hpp"
#include "internal/application/services/password_hasher.hpp"
#include "internal/domain/repositories/patient_repository.hpp"
#include "internal/platform/async/cancel.hpp"

namespace talvora::services {

// Signs patients in and issues their access tokens.
class AuthService {
  public:
    AuthService(std::shared_ptr<const repositories::PatientRepository> patientRepo,
                std::string jwtSecret, std::shared_ptr<const PasswordHasher> hasher);

    // ErrInvalidCredentials for an unknown address or a wrong password; lookup and token errors
    // unchanged.
    boost::asio::awaitable<Result<dto::LoginResponse>> Login(async::CancelToken ctx,
                                                             dto::LoginRequest req) const;

  private:
    std::shared_ptr<const repositories::PatientRepository> patientRepo_;
    std::string jwtSecret_;
    std::shared_ptr<const PasswordHasher> hasher_;
};

std::shared_ptr<AuthService> NewAuthService(
    std::shared_ptr<const repositories::PatientRepository> patientRepo, std::string jwtSecret,
    std::shared_ptr<const PasswordHasher> hasher);

}  // namespace talvora::services
