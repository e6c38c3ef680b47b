#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/dto/auth_dto.hpp"
#include "internal/application/services/password_hasher.hpp"
#include "internal/domain/repositories/patient_repository.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::services {

// A sign-in refused unheard because the account met its limit of failed attempts: the
// catalogue's ErrTooManyLoginAttempts, and the wait before another attempt is allowed.
struct LoginLimited {
    std::int64_t retryAfterSeconds = 0;
    // Held rather than made on each Unwrap, so what find() points into lives as long as this.
    talvora::Error answer = utils::ErrTooManyLoginAttempts;

    [[nodiscard]] std::string Error() const { return answer.message(); }
    [[nodiscard]] talvora::Error Unwrap() const { return answer; }
};

// Signs patients in and issues their access tokens.
class AuthService {
  public:
    // `maxLoginFailures`: how many failed attempts one account may have counted within the hour
    // after the latest before sign-in for it is refused.
    AuthService(std::shared_ptr<const repositories::PatientRepository> patientRepo,
                std::string jwtSecret, std::shared_ptr<const PasswordHasher> hasher,
                std::int64_t maxLoginFailures);

    // ErrInvalidCredentials for an unknown address or a wrong password; LoginLimited, without
    // looking at the password, for an account at its limit; HashingBusy when the password could
    // not be checked for the hashing queue; lookup and token errors unchanged.
    // When the count cannot be kept, sign-in goes on without it. Failures are counted under
    // `clientAddress` (see http::SignInAddress) and over the account.
    boost::asio::awaitable<Result<dto::LoginResponse>> Login(async::CancelToken ctx,
                                                             dto::LoginRequest req,
                                                             std::string clientAddress) const;

  private:
    std::shared_ptr<const repositories::PatientRepository> patientRepo_;
    std::string jwtSecret_;
    std::shared_ptr<const PasswordHasher> hasher_;
    std::int64_t maxLoginFailures_;
};

std::shared_ptr<AuthService> NewAuthService(
    std::shared_ptr<const repositories::PatientRepository> patientRepo, std::string jwtSecret,
    std::shared_ptr<const PasswordHasher> hasher, std::int64_t maxLoginFailures);

}  // namespace talvora::services
