#pragma once

// The whole service as clients meet it: one real binary per test suite over a real PostgreSQL,
// fresh tables for every test, and helpers that speak the API over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace talvora::test {

// The exact bodies clients are sent, each followed by the line feed every answer ends with.
namespace answer {
inline constexpr std::string_view kRegistered =
    "{\"message\":\"Paciente cadastrado com sucesso\"}\n";
inline constexpr std::string_view kBooked = "{\"message\":\"Consulta agendada com sucesso\"}\n";
inline constexpr std::string_view kRescheduled =
    "{\"message\":\"Consulta atualizada com sucesso\"}\n";
inline constexpr std::string_view kCancelled = "{\"message\":\"Consulta cancelada com sucesso\"}\n";
inline constexpr std::string_view kValidationFailed =
    "{\"message\":\"Falha na validação do corpo da requisição\",\"code\":400}\n";
inline constexpr std::string_view kShortPassword =
    "{\"code\":400,\"message\":\"Password must be at least 6 characters\"}\n";
inline constexpr std::string_view kAlreadyRegistered =
    "{\"message\":\"Paciente já cadastrado\",\"code\":409}\n";
inline constexpr std::string_view kGenericFailure =
    "{\"code\":500,\"message\":\"Internal server error\"}\n";
inline constexpr std::string_view kInvalidRequest = "{\"error\":\"invalid request\"}\n";
inline constexpr std::string_view kInvalidCredentials = "{\"error\":\"invalid credentials\"}\n";
inline constexpr std::string_view kInvalidToken =
    "{\"message\":\"Token inválido ou expirado\",\"code\":401}\n";
inline constexpr std::string_view kNotFound = "{\"code\":404,\"message\":\"Not Found\"}\n";
inline constexpr std::string_view kInvalidDateTime =
    "{\"message\":\"Data e hora inválidas\",\"code\":400}\n";
inline constexpr std::string_view kPastAppointment =
    "{\"message\":\"Consulta no passado não é permitida\",\"code\":400}\n";
inline constexpr std::string_view kAppointmentConflict =
    "{\"message\":\"Paciente já possui uma consulta nesse horário\",\"code\":409}\n";
inline constexpr std::string_view kInternalServer =
    "{\"message\":\"Erro interno do servidor\",\"code\":500}\n";
inline constexpr std::string_view kAppointmentNotFound =
    "{\"message\":\"Consulta não encontrada ou acesso não autorizado\",\"code\":404}\n";
inline constexpr std::string_view kForbidden =
    "{\"message\":\"Você não tem permissão para acessar este recurso.\",\"code\":403}\n";
}  // namespace answer

// A request log line, reduced to what identifies it.
struct LoggedRequest {
    std::string method;
    std::string uri;
    int status = 0;

    friend auto operator<=>(const LoggedRequest&, const LoggedRequest&) = default;
};
void PrintTo(const LoggedRequest& logged, std::ostream* out);

// A test suite sharing one running service. Each test starts with empty tables (identities
// restarted, so the first patient and the first appointment are both 1) and sees only the
// output the service wrote since the test began.
class ApiTest : public ::testing::Test {
  public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

  protected:
    // The key the service signs its tokens with.
    static constexpr std::string_view kSecret = "e2e-journey-secret";

    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] static std::uint16_t Port();
    [[nodiscard]] static ChildProcess& Service();
    [[nodiscard]] static const test::TestDatabase& Db();
    // The test's own connection to the database, behind the service's back.
    [[nodiscard]] test::SideConnection& Side() { return *side_; }

    [[nodiscard]] static HttpConnection Connect();
    // Sends one request on a fresh connection and reads its answer.
    static HttpResponse Call(std::string_view method, std::string_view target,
                             const std::vector<std::string>& headers = {},
                             std::string_view body = {});
    // A request with a JSON body and, when `token` is not empty, the caller's token.
    static HttpResponse CallJson(std::string_view method, std::string_view target,
                                 std::string_view token, std::string_view body);
    // A request with no body and, when `token` is not empty, the caller's token.
    static HttpResponse CallWithToken(std::string_view method, std::string_view target,
                                      std::string_view token);

    // Opens one connection per request, then sends every request at the same moment from a
    // thread of its own. The answers come in request order; an exchange that fails is recorded
    // as a test failure and leaves status 0.
    static std::vector<HttpResponse> SendAtOnce(const std::vector<std::string>& requests);
    // The same, each request to the service listening on its own loopback port.
    static std::vector<HttpResponse> SendAtOnce(
        const std::vector<std::pair<std::uint16_t, std::string>>& requests);

    static HttpResponse Register(std::string_view name, std::string_view email,
                                 std::string_view password);
    static HttpResponse Login(std::string_view email, std::string_view password);
    // Registers and signs in a patient; the token, or empty after a recorded failure.
    static std::string NewPatient(std::string_view name, std::string_view email);
    // Stores a patient behind the service's back, sparing a bcrypt round, and gives a token for
    // it; for tests about what happens after sign-in.
    std::string SeedPatient(std::string_view email);
    static HttpResponse Book(std::string_view token, std::string_view dateTime);
    static HttpResponse Reschedule(std::string_view method, std::string_view token, std::int64_t id,
                                   std::string_view dateTime);

    // "Authorization: Bearer <token>".
    [[nodiscard]] static std::string Bearer(std::string_view token);
    // A token the service accepts for `patientID`, issued at `issuedAt` (Unix seconds).
    [[nodiscard]] static std::string MintToken(std::int64_t patientID,
                                               std::optional<std::int64_t> issuedAt = {});
    // An RFC 3339 text (UTC, whole seconds) `offset` away from now.
    [[nodiscard]] static std::string FromNow(std::chrono::seconds offset);

    // Standard output lines written since the test began.
    [[nodiscard]] std::vector<std::string> OutputSinceStart() const;
    // The request log lines written since the test began, waiting (boundedly) for `count`.
    [[nodiscard]] std::vector<LoggedRequest> RequestLogs(std::size_t count) const;

    // The number of stored rows of a table.
    [[nodiscard]] std::int64_t Rows(std::string_view table);

  private:
    struct Shared;
    static Shared* shared_;

    std::optional<test::SideConnection> side_;
    std::size_t outputMark_ = 0;
    std::size_t errorMark_ = 0;
};

// The body of a token answer, {"token":"<JWT>"}\n, and nothing else: the token, or none.
std::optional<std::string> TokenOf(const HttpResponse& response);

}  // namespace talvora::test
