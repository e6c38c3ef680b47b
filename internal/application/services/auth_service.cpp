#include "internal/application/services/auth_service.hpp"

#include "internal/utils/jwt.hpp"

namespace talvora::services {

AuthService::AuthService(std::shared_ptr<const repositories::PatientRepository> patientRepo,
                         std::string jwtSecret, std::shared_ptr<const PasswordHasher> hasher,
                         std::int64_t maxLoginFailures)
    : patientRepo_(std::move(patientRepo)),
      jwtSecret_(std::move(jwtSecret)),
      hasher_(std::move(hasher)),
      maxLoginFailures_(maxLoginFailures) {}

boost::asio::awaitable<Result<dto::LoginResponse>> AuthService::Login(
    async::CancelToken ctx, dto::LoginRequest req, std::string clientAddress) const {
    auto found = co_await patientRepo_->GetByEmail(ctx, req.Email);
    if (!found) {
        co_return found.error();
    }
    if (!*found) {
        co_return Error(utils::ErrInvalidCredentials);
    }
    const entities::Patient& patient = **found;

    // Counted before the password is checked, so guesses sent together cannot all pass under the
    // limit; the count runs to its end even when the client leaves, so leaving early never
    // takes a guess off the count. A count that fails was logged and leaves sign-in unlimited.
    const auto attempt = co_await patientRepo_->CountLoginAttempt(
        async::CancelToken::Background(), patient.ID, clientAddress, maxLoginFailures_);
    if (attempt && !attempt->allowed) {
        LoginLimited limited;
        limited.retryAfterSeconds = attempt->retryAfterSeconds;
        co_return Error(std::move(limited));
    }

    // A client that has gone hears no answer: its check may be skipped (the attempt stays
    // counted).
    const Result<bool> matched =
        co_await hasher_->Check(std::move(req.Password), patient.Password, std::move(ctx));
    if (!matched) {
        co_return matched.error();  // the hashing queue is full: the attempt stays counted
    }
    if (!*matched) {
        co_return Error(utils::ErrInvalidCredentials);
    }
    auto token = utils::GenerateJWT(patient.ID, jwtSecret_);
    if (!token) {
        co_return token.error();
    }
    // A failure here was logged; the patient is signed in all the same.
    static_cast<void>(co_await patientRepo_->ClearLoginFailures(
        async::CancelToken::Background(), patient.ID, std::move(clientAddress)));
    co_return dto::LoginResponse{std::move(*token)};
}

std::shared_ptr<AuthService> NewAuthService(
    std::shared_ptr<const repositories::PatientRepository> patientRepo, std::string jwtSecret,
    std::shared_ptr<const PasswordHasher> hasher, std::int64_t maxLoginFailures) {
    return std::make_shared<AuthService>(std::move(patientRepo), std::move(jwtSecret),
                                         std::move(hasher), maxLoginFailures);
}

}  // namespace talvora::services
