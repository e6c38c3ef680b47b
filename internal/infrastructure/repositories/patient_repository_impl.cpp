/*
 * Keeps patients and their counts of login attempts in PostgreSQL, with one SQL statement for each
 * call. Lookups by email or id share FindOne, which tells an absent patient from a failed query.
 * Create gives a taken email an error of its own, while other failures pass through as they came.
 * CountLoginAttempt adds to the counts and ClearLoginFailures deletes them; the counts live in the
 * database alone, so several instances of the program can work on the same ones.
 */
#include "internal/infrastructure/repositories/patient_repository_impl.hpp"

#include "internal/domain/repositories/errors.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/time/date_time.hpp"

namespace talvora::repositories {
namespace asio = boost::asio;

namespace {

// RETURNING id hands back the generated key in the same statement, so Create needs no second
// query.
constexpr std::string_view kInsertPatient =
    "\n        INSERT INTO patient (name, email, password, created_at, updated_at) \n"
    "        VALUES ($1, $2, $3, $4, $5) \n"
    "        RETURNING id\n    ";
// The six columns stand in the order FindOne scans them, here and in kPatientByID; a change to one
// list must be made in all three places.
constexpr std::string_view kPatientByEmail =
    "\n\t\tSELECT id, name, email, password, created_at, updated_at \n\t\tFROM patient \n\t\tWHERE "
    "email = $1\n\t";
constexpr std::string_view kEmailExists = "SELECT EXISTS(SELECT 1 FROM patient WHERE email = $1)";
constexpr std::string_view kPatientByID =
    "SELECT id, name, email, password, created_at, updated_at FROM patient WHERE id = $1";
constexpr std::string_view kDeletePatient = "DELETE FROM patient WHERE id = $1";

// Must equal the name of the unique constraint in the schema. Were the constraint renamed there,
// Create would report a taken email as an ordinary failure.
constexpr std::string_view kEmailRule = "patient_email_key";

// One statement, so that instances counting the same patient at once never lose an attempt:
// the rows' locks settle them in turn, and the database's clock alone says what an hour is.
// The attempt is counted under the client's address (limit $2) and over the whole account
// (ceiling $4); it goes on only when both take it. An account that the statement's snapshot
// shows at either bound is refused without writing; one that reached a bound after the
// snapshot is refused by an update's condition, and then its latest attempt is moments old, so
// the wait is the whole hour. An address's count taken when the account's ceiling then refuses
// stays taken: that errs towards refusing. $1 patient id, $2 the limit, $3 the client's
// address, $4 the ceiling.
constexpr std::string_view kCountLoginAttempt =
    "WITH account AS (\n"
    "    SELECT failures, last_failure_at FROM login_failure WHERE patient_id = $1::bigint\n"
    "), here AS (\n"
    "    SELECT failures, last_failure_at FROM login_failure_by_address\n"
    "    WHERE patient_id = $1::bigint AND client_address = $3::text\n"
    "), refused AS (\n"
    "    SELECT last_failure_at + interval '1 hour' - now() AS wait FROM here\n"
    "    WHERE failures >= $2::integer AND last_failure_at > now() - interval '1 hour'\n"
    "    UNION ALL\n"
    "    SELECT last_failure_at + interval '1 hour' - now() FROM account\n"
    "    WHERE failures >= $4::integer AND last_failure_at > now() - interval '1 hour'\n"
    "), expired AS (\n"
    "    DELETE FROM login_failure_by_address\n"
    "    WHERE patient_id = $1::bigint AND client_address <> $3::text\n"
    "      AND last_failure_at <= now() - interval '1 hour'\n"
    "), counted_here AS (\n"
    "    INSERT INTO login_failure_by_address AS f\n"
    "        (patient_id, client_address, failures, last_failure_at)\n"
    "    SELECT $1::bigint, $3::text, 1, now() WHERE NOT EXISTS (SELECT 1 FROM refused)\n"
    "    ON CONFLICT (patient_id, client_address) DO UPDATE\n"
    "    SET failures = CASE WHEN f.last_failure_at > now() - interval '1 hour'\n"
    "                        THEN f.failures + 1 ELSE 1 END,\n"
    "        last_failure_at = now()\n"
    "    WHERE f.failures < $2::integer OR f.last_failure_at <= now() - interval '1 hour'\n"
    "    RETURNING 1\n"
    "), counted AS (\n"
    "    INSERT INTO login_failure AS f (patient_id, failures, last_failure_at)\n"
    "    SELECT $1::bigint, 1, now() WHERE EXISTS (SELECT 1 FROM counted_here)\n"
    "    ON CONFLICT (patient_id) DO UPDATE\n"
    "    SET failures = CASE WHEN f.last_failure_at > now() - interval '1 hour'\n"
    "                        THEN f.failures + 1 ELSE 1 END,\n"
    "        last_failure_at = now()\n"
    "    WHERE f.failures < $4::integer OR f.last_failure_at <= now() - interval '1 hour'\n"
    "    RETURNING 1\n"
    ")\n"
    "SELECT EXISTS (SELECT 1 FROM counted),\n"
    "       CASE WHEN EXISTS (SELECT 1 FROM counted) THEN 0\n"
    "            ELSE GREATEST(1, COALESCE((SELECT ceil(extract(epoch FROM max(wait)))\n"
    "                                       FROM refused), 3600))::bigint\n"
    "       END";
// A successful sign-in forgets the attempts counted under its address and over the account;
// other addresses keep theirs. $1 patient id, $2 the client's address.
constexpr std::string_view kClearLoginFailures =
    "WITH account AS (DELETE FROM login_failure WHERE patient_id = $1::bigint)\n"
    "DELETE FROM login_failure_by_address\n"
    "WHERE patient_id = $1::bigint AND client_address = $2::text";

// Holds nothing but the pool. The coroutines reach it through `this`, so the repository must
// outlive each call still running.
class patientRepositoryImpl final : public PatientRepository {
  public:
    explicit patientRepositoryImpl(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}

    // The patient is taken by reference across a suspension, so the caller must keep it alive
    // until the call completes. It is filled in on success only: the key lands in a local first,
    // and a failed insert leaves the caller's object as it was.
    asio::awaitable<Error> Create(async::CancelToken ctx,
                                  entities::Patient& patient) const override {
        // One reading of the clock serves both columns and the caller's object, so a new patient's
        // two times are equal.
        const datetime::DateTime now = datetime::Now();
        std::int64_t id = 0;
        Error error = co_await db_->QueryRow(
            std::move(ctx), kInsertPatient,
            pg::Params(patient.Name, patient.Email, patient.Password, now, now), id);
        if (error.failed()) {
            logging::Print("Erro ao criar paciente: " + error.message());
            const auto* refused = error.as<pg::ServerError>();
            // The constraint settles who gets an email when two sign-ups race: both may have seen
            // EmailExists say false, yet one insert fails here. The constraint's name is checked
            // too, since another unique rule would give the same SQLSTATE.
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
        // Awaiting here, rather than returning FindOne's awaitable, keeps `email` alive in this
        // frame until the query ends.
        co_return co_await FindOne(std::move(ctx), kPatientByEmail, pg::Params(email));
    }

    // SELECT EXISTS gives one row whatever the table holds, so an unknown email arrives as false
    // and needs no handling of an empty result.
    asio::awaitable<Result<bool>> EmailExists(async::CancelToken ctx,
                                              std::string email) const override {
        bool exists = false;
        if (Error error =
                co_await db_->QueryRow(std::move(ctx), kEmailExists, pg::Params(email), exists);
            error.failed()) {
            co_return error;
        }
        co_return exists;
    }

    asio::awaitable<Result<std::optional<entities::Patient>>> GetByID(
        async::CancelToken ctx, std::int64_t id) const override {
        co_return co_await FindOne(std::move(ctx), kPatientByID, pg::Params(id));
    }

    // The signature carries no cancellation, hence the background token: a caller that goes away
    // does not stop the delete. The id travels as text, unlike in GetByID.
    asio::awaitable<Error> Delete(std::string id) const override {
        co_return co_await db_->Exec(async::CancelToken::Background(), kDeletePatient,
                                     pg::Params(id));
    }

    // Answers whether the attempt may go on and, if not, how many seconds to wait. With a limit of
    // 5, an address that has 5 failures, the latest exactly 20 minutes ago, is refused with 2400.
    // When address and account are both at their bounds the longer wait counts, rounded up to
    // whole seconds and at least 1. A refusal seen in the snapshot leaves the counts and times
    // alone, so trying again does not prolong the wait. An allowed attempt gets 0.
    asio::awaitable<Result<LoginAttempt>> CountLoginAttempt(
        async::CancelToken ctx, std::int64_t patientID, std::string clientAddress,
        std::int64_t maxFailures) const override {
        LoginAttempt attempt;
        // The arguments follow $1 to $4, and the ceiling is derived from the limit, so raising one
        // raises the other.
        if (Error error = co_await db_->QueryRow(std::move(ctx), kCountLoginAttempt,
                                                 pg::Params(patientID, maxFailures, clientAddress,
                                                            maxFailures * kAccountCeilingFactor),
                                                 attempt.allowed, attempt.retryAfterSeconds);
            error.failed()) {
            logging::Print("Erro ao contar tentativa de login: " + error.message());
            co_return error;
        }
        co_return attempt;
    }

    // Both deletes are one statement, so they take effect together or not at all. Say the account
    // stands at 7, with 3 from this address and 4 from another: afterwards the other address still
    // has its 4, and the next attempt from here starts both this address and the account at 1.
    asio::awaitable<Error> ClearLoginFailures(async::CancelToken ctx, std::int64_t patientID,
                                              std::string clientAddress) const override {
        Error error = co_await db_->Exec(std::move(ctx), kClearLoginFailures,
                                         pg::Params(patientID, clientAddress));
        if (error.failed()) {
            logging::Print("Erro ao limpar tentativas de login: " + error.message());
        }
        co_return error;
    }

  private:
    // Runs a query expected to give at most one patient. `sql` is a view held across a suspension,
    // so its text must outlive the call; the callers pass constants.
    asio::awaitable<Result<std::optional<entities::Patient>>> FindOne(async::CancelToken ctx,
                                                                      std::string_view sql,
                                                                      pg::Params params) const {
        entities::Patient patient;
        Error error = co_await db_->QueryRow(std::move(ctx), sql, std::move(params), patient.ID,
                                             patient.Name, patient.Email, patient.Password,
                                             patient.CreatedAt, patient.UpdatedAt);
        // Looked at before the general failure test, so that an absent patient becomes a
        // successful result holding an empty optional.
        if (error.as<pg::NoRows>() != nullptr) {
            co_return std::optional<entities::Patient>{};
        }
        if (error.failed()) {
            co_return error;
        }
        co_return std::optional<entities::Patient>(std::move(patient));
    }

    std::shared_ptr<pg::Pool> db_;
};

}  // namespace

// The class is local to this file, so other code obtains a repository here; it shares ownership of
// the pool.
std::shared_ptr<PatientRepository> NewPatientRepository(std::shared_ptr<pg::Pool> db) {
    return std::make_shared<patientRepositoryImpl>(std::move(db));
}

}  // namespace talvora::repositories
