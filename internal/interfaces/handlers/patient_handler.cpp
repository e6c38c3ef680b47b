/*
 * Turns sign-up and sign-in requests into service calls and the services' results into HTTP
 * answers. Register checks the decoded fields itself before it calls the patient service, while
 * Login hands the decoded body on with the client's address and lets the auth service judge it.
 * Failures are told apart by the type the returned error holds. An error Register doesn't
 * recognise goes back to its caller unanswered, whereas Login answers whatever is left as a
 * refused sign-in.
 */
#include "internal/interfaces/handlers/patient_handler.hpp"

#include <map>
#include <string>
#include <variant>

#include "internal/interfaces/handlers/answers.hpp"
#include "internal/platform/http/body/body_decoder.hpp"
#include "internal/platform/http/routing/json_answer.hpp"
#include "internal/platform/http/routing/sign_in_address.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::handlers {
namespace {

// Compared with std::string::size(), so bytes are counted: a five-letter ASCII password is refused
// and a six-letter one passes.
constexpr std::size_t kMinimumPasswordBytes = 6;

// "code" before "message": a map, so the members come out sorted.
boost::asio::awaitable<Error> AnswerShortPassword(http::Context& c) {
    using CodeAndMessage = std::map<std::string, std::variant<std::int64_t, std::string>>;
    return http::JSON(c, 400,
                      CodeAndMessage{{"code", std::int64_t{400}},
                                     {"message", "Password must be at least 6 characters"}});
}

// The catalogue's answer, with the whole seconds until an attempt is allowed again; exposed so
// that a page on another origin can tell the patient how long to wait.
boost::asio::awaitable<Error> AnswerLoginLimited(http::Context& c,
                                                 const services::LoginLimited& limited) {
    // Both headers are set before the answer is written, because HTTP sends headers ahead of the
    // body.
    c.SetHeader("Retry-After", std::to_string(limited.retryAfterSeconds));
    c.SetHeader("Access-Control-Expose-Headers", "Retry-After");
    return AnswerError(c, utils::ErrTooManyLoginAttempts);
}

// Too many passwords wait to be hashed: the client may try again after the header's seconds.
boost::asio::awaitable<Error> AnswerHashingBusy(http::Context& c,
                                                const services::HashingBusy& busy) {
    c.SetHeader("Retry-After", std::to_string(busy.retryAfterSeconds));
    c.SetHeader("Access-Control-Expose-Headers", "Retry-After");
    return AnswerText(c, 503, "error", "server busy");
}

}  // namespace

PatientHandler::PatientHandler(std::shared_ptr<const services::PatientService> patientService,
                               std::shared_ptr<const services::AuthService> authService,
                               std::vector<boost::asio::ip::address> trustedProxies)
    : patientService_(std::move(patientService)),
      authService_(std::move(authService)),
      trustedProxies_(std::move(trustedProxies)) {}

boost::asio::awaitable<Error> PatientHandler::Register(http::Context& c) const {
    dto::RegisterPatientRequest req;
    // Decode runs first and the checks short-circuit, so the fields are looked at only once the
    // body has been read into them.
    if (http::Decode(c, req).failed() || req.Name.empty() || req.Email.empty() ||
        req.Password.empty()) {
        co_return co_await AnswerError(c, utils::ErrValidationFailed);
    }
    // Placed after the empty check, so the two refusals differ: "" gets ErrValidationFailed, while
    // "abc12" (5 bytes) gets the password message.
    if (req.Password.size() < kMinimumPasswordBytes) {
        co_return co_await AnswerShortPassword(c);
    }
    // The request is moved into the service, so req must not be read after this call.
    Error error = co_await patientService_->Register(c.Cancellation(), std::move(req));
    if (error.ok()) {
        co_return co_await AnswerText(c, 201, "message", "Paciente cadastrado com sucesso");
    }
    if (const auto* refused = error.as<utils::APIError>()) {
        co_return co_await AnswerError(c, *refused);
    }
    if (const auto* busy = error.as<services::HashingBusy>()) {
        co_return co_await AnswerHashingBusy(c, *busy);
    }
    // Neither known type matched: the error is returned instead of an answer, which leaves the
    // response to the server's error hook.
    co_return error;
}

boost::asio::awaitable<Error> PatientHandler::Login(http::Context& c) const {
    dto::LoginRequest req;
    if (http::Decode(c, req).failed()) {
        co_return co_await AnswerText(c, 400, "error", "invalid request");
    }
    // The address is worked out from the connection's peer, the forwarded header and the proxy
    // list together, and travels with the credentials into the service.
    auto signedIn = co_await authService_->Login(
        c.Cancellation(), std::move(req),
        http::SignInAddress(c.PeerAddress(), c.Header("X-Forwarded-For"), trustedProxies_));
    if (!signedIn) {
        // The two retry-later cases must be tested before the general refusal below, or a
        // throttled client would be told its credentials are wrong and get no Retry-After.
        if (const auto* limited = signedIn.error().as<services::LoginLimited>()) {
            co_return co_await AnswerLoginLimited(c, *limited);
        }
        if (const auto* busy = signedIn.error().as<services::HashingBusy>()) {
            co_return co_await AnswerHashingBusy(c, *busy);
        }
        // Whatever error is left gets this one answer, with no detail of its cause.
        co_return co_await AnswerText(c, 401, "error", "invalid credentials");
    }
    co_return co_await http::JSON(c, 200, *signedIn);
}

std::shared_ptr<PatientHandler> NewPatientHandler(
    std::shared_ptr<const services::PatientService> patientService,
    std::shared_ptr<const services::AuthService> authService,
    std::vector<boost::asio::ip::address> trustedProxies) {
    return std::make_shared<PatientHandler>(std::move(patientService), std::move(authService),
                                            std::move(trustedProxies));
}

}  // namespace talvora::handlers
