#include "internal/application/services/auth_service.hpp"

#include "internal/utils/errors.hpp"
#include "internal/utils/jwt.hpp"

namespace talvora::services {

AuthService::AuthService(std::shared_ptr<const repositories::PatientRepository> patientRepo,
                         std::string jwtSecret, std::shared_ptr<const PasswordHasher> hasher)
    : patientRepo_(std::move(patientRepo)),
      jwtSecret_(std::move(jwtSecret)),
      hasher_(std::move(hasher)) {}

boost::asio::awaitable<Result<dto::LoginResponse>> AuthService::Login(async::CancelToken ctx,
                                                                      dto::LoginRequest req) const {
    auto found = co_await patientRepo_->GetByEmail(ctx, req.Email);
    if (!found) {
        co_return found.error();
    }
    if (!*found) {
        co_return Error(utils::ErrInvalidCredentials);
    }
    const entities::Patient& patient = **found;
    // A client that has gone hears no answer: its check may be skipped.
    if (!co_await hasher_->Check(std::move(req.Password), patient.Password, std::move(ctx))) {
        co_return Error(utils::ErrInvalidCredentials);
    }
    auto token = utils::GenerateJWT(patient.ID, jwtSecret_);
    if (!token) {
        co_return token.error();
    }
    co_return dto::LoginResponse{std::move(*token)};
}

std::shared_ptr<AuthService> NewAuthService(
    std::shared_ptr<const repositories::PatientRepository> patientRepo, std::string jwtSecret,
    std::shared_ptr<const PasswordHasher> hasher) {
    return std::make_shared<AuthService>(std::move(patientRepo), std::move(jwtSecret),
                                         std::move(hasher));
}

}  // namespace talvora::services
