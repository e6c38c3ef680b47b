// The services over the real repositories, the real bcrypt hasher and the real tables.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/dto/auth_dto.hpp"
#include "internal/application/dto/patient_dto.hpp"
#include "internal/application/services/appointment_service.hpp"
#include "internal/application/services/auth_service.hpp"
#include "internal/application/services/patient_service.hpp"
#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/infrastructure/repositories/appointment_repository_impl.hpp"
#include "internal/infrastructure/repositories/patient_repository_impl.hpp"
#include "internal/infrastructure/security/bcrypt_hasher.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/time/date_time.hpp"
#include "internal/platform/time/rfc3339.hpp"
#include "internal/utils/errors.hpp"
#include "internal/utils/jwt.hpp"
#include "support/date_time_literal.hpp"
#include "support/empty_tables.hpp"
#include "support/run_async.hpp"
#include "support/scratch_database.hpp"
#include "support/test_database.hpp"

namespace talvora::services {
namespace {

using namespace std::chrono_literals;
using test::AsyncRunner;

// The services are built with this value and the tests validate tokens with it, so both sides have
// to use the same one.
constexpr const char* kSecret = "service-test-secret";

using test::At;

// Takes only the database settings and fills in the shared secret, for the test that opens its own
// connection to a scratch database.
config::Config ConfigFor(config::DatabaseConfig db) {
    return test::ConfigFor(std::move(db), kSecret);
}

// The catalogue entry an error is, if it is one.
std::optional<utils::APIError> ApiErrorOf(const Error& error) {
    // as gives null when the error is of another kind, which becomes nullopt here. A success or a
    // plain error therefore never compares equal to a catalogue entry. The entry is copied, so the
    // result may outlive the error.
    const auto* api = error.as<utils::APIError>();
    return api != nullptr ? std::optional<utils::APIError>(*api) : std::nullopt;
}

// The real bcrypt hasher, with a count of the passwords it was asked to check.
class CheckCountingHasher final : public PasswordHasher {
  public:
    // Shares ownership of the real hasher, which does all the work; this class only adds the
    // count.
    explicit CheckCountingHasher(std::shared_ptr<const PasswordHasher> real)
        : real_(std::move(real)) {}

    // Hashing passes through uncounted, so a test may prepare a stored password with this hasher
    // without disturbing the number it later expects from Checks.
    boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                     async::CancelToken ctx) const override {
        return real_->Hash(std::move(password), std::move(ctx));
    }
    boost::asio::awaitable<Result<bool>> Check(std::string password, std::string hash,
                                               async::CancelToken ctx) const override {
        // This is a plain function handing on the real hasher's awaitable, so the count rises at
        // the call, before the work runs and whatever its outcome.
        ++checks_;
        return real_->Check(std::move(password), std::move(hash), std::move(ctx));
    }

    [[nodiscard]] int Checks() const { return checks_.load(); }

  private:
    std::shared_ptr<const PasswordHasher> real_;
    // Mutable because the hasher interface is const, and atomic so the count holds when checks and
    // the reading of it happen on different threads.
    mutable std::atomic<int> checks_{0};
};

// Builds the three services afresh for each test over the base fixture's pool and runner. Tests
// act through the services and then look at the tables through side_, so what was stored is judged
// apart from what the service answered.
class ServiceTest : public test::EmptyTablesTest {
  protected:
    // The base set-up has to come first, because everything below uses what it prepares.
    void SetUp() override {
        EmptyTablesTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's own function. Without
        // this test the services would be built on a set-up that never finished.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Registration and sign-in share one repository and one hasher, so a password stored by
        // patients_ can be checked by auth_.
        const auto patientRepo = repositories::NewPatientRepository(pool_);
        const auto hasher = security::NewBcryptHasher(runner_.Workers());
        patients_ = NewPatientService(patientRepo, hasher);
        // Tests about the failure limit do not use auth_; they build a service with a small limit
        // through AuthWithLimit.
        auth_ = NewAuthService(patientRepo, kSecret, hasher, config::kMaxLoginFailuresCeiling);
        appointments_ = NewAppointmentService(repositories::NewAppointmentRepository(pool_));
    }

    // The empty first argument is a token nobody cancels. Run drives the coroutine to its end, so
    // the row, if there is one, can be read as soon as this returns.
    Error Register(const std::string& email, const std::string& password,
                   const std::string& name = "Ana") {
        return runner_.Run(
            patients_->Register({}, dto::RegisterPatientRequest{name, email, password}));
    }

    Result<dto::LoginResponse> Login(const std::string& email, const std::string& password) {
        // The client address is the same here and in LoginWith, so all attempts made through the
        // two helpers appear to come from one client.
        return runner_.Run(auth_->Login({}, dto::LoginRequest{email, password}, "198.51.100.7"));
    }

    // A sign-in service over the same repository whose accounts allow `limit` failures, with
    // its hasher's count of checks.
    struct LimitedAuth {
        std::shared_ptr<AuthService> auth;
        std::shared_ptr<CheckCountingHasher> hasher;
    };
    // With no pool given, the service works on the fixture's tables; a test with its own database
    // passes that pool instead.
    LimitedAuth AuthWithLimit(std::int64_t limit, std::shared_ptr<pg::Pool> pool = nullptr) {
        auto hasher =
            std::make_shared<CheckCountingHasher>(security::NewBcryptHasher(runner_.Workers()));
        // The same hasher goes to the service and back to the caller, so Checks shows exactly what
        // this service asked for.
        return {NewAuthService(repositories::NewPatientRepository(pool ? pool : pool_), kSecret,
                               hasher, limit),
                hasher};
    }

    // The service is taken by reference because Run finishes the sign-in before returning; the
    // caller keeps it alive meanwhile.
    Result<dto::LoginResponse> LoginWith(const AuthService& auth, const std::string& email,
                                         const std::string& password) {
        return runner_.Run(auth.Login({}, dto::LoginRequest{email, password}, "198.51.100.7"));
    }

    // The stored count of attempts for the address; 0 when no row is kept.
    std::int64_t Counted(const std::string& email) {
        // A sum over no rows is NULL in SQL, which coalesce turns into 0. An address without a
        // patient and a patient without failures therefore look alike, so a test that must tell
        // them apart counts the table itself.
        return side_->Int(
            "SELECT coalesce(sum(f.failures), 0) FROM login_failure f "
            "JOIN patient p ON p.id = f.patient_id WHERE p.email = $1",
            {email});
    }

    // Places the address's latest counted attempt `ago` (an interval) before now.
    void PlaceLatestAttempt(const std::string& email, const std::string& ago) {
        // Both tables carry a time of last failure, and they are moved together so that neither
        // still holds a recent attempt for the patient.
        for (const char* table : {"login_failure", "login_failure_by_address"}) {
            // A statement parameter cannot stand for a table name, so the name is joined in from
            // the fixed list above; the values go in as $1 and $2. An address nobody holds matches
            // no row and changes nothing.
            side_->Exec(std::string("UPDATE ") + table +
                            " SET last_failure_at = now() - $2::interval "
                            "WHERE patient_id = (SELECT id FROM patient WHERE email = $1)",
                        {email, ago});
        }
    }

    // Compares the address exactly, so a row stored under another spelling would not be counted.
    std::int64_t Patients(const std::string& email) {
        return side_->Int("SELECT count(*) FROM patient WHERE email = $1", {email});
    }

    // Members of this class are destroyed before those of its base, so the services go before the
    // pool and runner they were built on.
    std::shared_ptr<PatientService> patients_;
    std::shared_ptr<AuthService> auth_;
    std::shared_ptr<AppointmentService> appointments_;
};

// The second attempt uses another name and another password, so overwriting the first row would
// show as well as adding one.
TEST_F(ServiceTest, RegisteringAnAddressTwiceIsRefused) {
    const Error first = Register("ana@example.com", "first password");
    ASSERT_TRUE(first.ok()) << first.message();
    const std::string hash =
        side_->Value("SELECT password FROM patient WHERE email = $1", {"ana@example.com"});
    // The prefix names the bcrypt variant and cost 10. Its 7 characters, 22 of salt and 31 of
    // digest make the 60 expected below.
    EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
    EXPECT_EQ(hash.size(), 60U);

    const Error again = Register("ana@example.com", "other password", "Someone Else");
    EXPECT_EQ(ApiErrorOf(again), utils::ErrPatientAlreadyExists) << again.message();
    // value_or keeps this line from reading an empty optional when the error is no catalogue
    // entry; the default code is then compared and the test fails normally.
    EXPECT_EQ(ApiErrorOf(again).value_or(utils::APIError{}).Code, 409);
    EXPECT_EQ(Patients("ana@example.com"), 1);
    EXPECT_EQ(side_->Value("SELECT name FROM patient WHERE email = $1", {"ana@example.com"}),
              "Ana");
}

// bcrypt reads 72 bytes; longer passwords are refused before anything is stored. The limit
// counts bytes, not characters.
TEST_F(ServiceTest, PasswordsOverSeventyTwoBytesAreRefused) {
    // 36 letters of two bytes make 72 bytes, exactly the limit, though only 36 characters.
    std::string accented;
    for (int i = 0; i < 36; ++i) {
        accented += "\xc3\xa9";  // é, two bytes
    }
    struct Case {
        const char* name;
        std::string email;
        std::string password;
        bool accepted;
    };
    // The cases stand on both sides of the limit. The last is 71 + 2 = 73 bytes but only 72
    // characters, so a count of characters would wrongly accept it. Each case has its own address,
    // so none can be refused as a duplicate.
    const std::vector<Case> cases = {
        {"72 ASCII bytes", "a72@example.com", std::string(72, 'a'), true},
        {"73 ASCII bytes", "a73@example.com", std::string(73, 'a'), false},
        {"36 two-byte letters", "e72@example.com", accented, true},
        {"71 bytes and a two-byte letter", "e73@example.com", std::string(71, 'a') + "\xc3\xa9",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error error = Register(c.email, c.password);
        if (c.accepted) {
            EXPECT_TRUE(error.ok()) << error.message();
            EXPECT_EQ(Patients(c.email), 1);
            // Signing in shows that a password at the limit can also be checked later, not just
            // stored.
            const auto login = Login(c.email, c.password);
            EXPECT_TRUE(login) << login.error().message();
        } else {
            // This refusal is a plain message, and the row count of 0 shows that it comes before
            // the insert.
            EXPECT_EQ(error.message(), "bcrypt: password length exceeds 72 bytes");
            EXPECT_EQ(Patients(c.email), 0);
        }
    }
}

// A wrong password and an unknown address must give the same error, so the answer does not tell
// which of the two was wrong.
TEST_F(ServiceTest, LoginNeedsTheExactAddressAndPassword) {
    ASSERT_TRUE(Register("ana@example.com", "correct horse").ok());
    const std::int64_t id = side_->Int("SELECT id FROM patient WHERE email = 'ana@example.com'");
    struct Case {
        const char* email;
        const char* password;
        bool signedIn;
    };
    // The near misses differ from the registered pair by a trailing space, one capital, an empty
    // password, an unknown address or capitals in the address. Neither value may be trimmed or
    // folded before it is compared.
    const std::vector<Case> cases = {
        {"ana@example.com", "correct horse", true},
        {"ana@example.com", "correct horse ", false},
        {"ana@example.com", "Correct horse", false},
        {"ana@example.com", "", false},
        {"nobody@example.com", "correct horse", false},
        {"Ana@Example.com", "correct horse", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + " / " + c.password);
        const auto login = Login(c.email, c.password);
        if (!c.signedIn) {
            ASSERT_FALSE(login);
            EXPECT_EQ(ApiErrorOf(login.error()), utils::ErrInvalidCredentials)
                << login.error().message();
            continue;
        }
        ASSERT_TRUE(login) << login.error().message();
        // Validating with the shared secret proves the signature, and the claim must carry the id
        // of the row read above rather than just some valid user.
        const auto claims = utils::ValidateJWT(login->Token, kSecret);
        ASSERT_TRUE(claims) << claims.error().message();
        EXPECT_EQ(claims->UserID, id);
    }
}

// Past the limit the account is refused, the right password included, without bcrypt being
// asked; an hour after the latest failure the right password gets in and clears the count.
// Other accounts never notice.
TEST_F(ServiceTest, AccountAtItsLimitIsRefusedUnheardUntilTheHourHasPassed) {
    ASSERT_TRUE(Register("ana@example.com", "correct horse").ok());
    ASSERT_TRUE(Register("bia@example.com", "battery staple", "Bia").ok());
    const auto [auth, hasher] = AuthWithLimit(3);

    // With a limit of 3, the third failure is still answered as a wrong password; only the attempt
    // after it meets the limit. Each of the three costs one bcrypt check.
    for (int n = 1; n <= 3; ++n) {
        const auto wrong = LoginWith(*auth, "ana@example.com", "guess " + std::to_string(n));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(ApiErrorOf(wrong.error()), utils::ErrInvalidCredentials)
            << wrong.error().message();
    }
    EXPECT_EQ(Counted("ana@example.com"), 3);
    EXPECT_EQ(hasher->Checks(), 3);

    // Both a further guess and the right password are refused alike, so the refusal gives no hint
    // that the password was right.
    for (const char* password : {"guess 4", "correct horse"}) {
        SCOPED_TRACE(password);
        const auto refused = LoginWith(*auth, "ana@example.com", password);
        ASSERT_FALSE(refused);
        const auto* limited = refused.error().as<LoginLimited>();
        ASSERT_NE(limited, nullptr) << refused.error().message();
        // The wait is one hour less the time since the latest failure. That failure was moments
        // ago, so 3600 is expected, or 3599 if a second has just turned over.
        EXPECT_GE(limited->retryAfterSeconds, 3599);
        EXPECT_LE(limited->retryAfterSeconds, 3600);
        EXPECT_EQ(refused.error().message(), utils::ErrTooManyLoginAttempts.Message);
        // The refusal has to be readable in two ways: as LoginLimited, which carries the wait, and
        // through find as the catalogue entry with code 429.
        const auto* answer = refused.error().find<utils::APIError>();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(*answer, utils::ErrTooManyLoginAttempts);
        EXPECT_EQ(answer->Code, 429);
    }
    // Both numbers stay at 3, so a refused attempt neither reaches bcrypt nor adds to the count.
    EXPECT_EQ(hasher->Checks(), 3);
    EXPECT_EQ(Counted("ana@example.com"), 3);

    // Another account on the same service signs in and fails as always.
    EXPECT_EQ(ApiErrorOf(LoginWith(*auth, "bia@example.com", "wrong").error()),
              utils::ErrInvalidCredentials);
    // These two attempts use two checks and leave no count, because the success clears the failure
    // just before it.
    EXPECT_TRUE(LoginWith(*auth, "bia@example.com", "battery staple"));
    EXPECT_EQ(Counted("bia@example.com"), 0);

    // 59 minutes of the hour have gone, so about 60 seconds remain; 59 allows for a second passing
    // between the update and the sign-in.
    PlaceLatestAttempt("ana@example.com", "59 minutes");
    const auto stillRefused = LoginWith(*auth, "ana@example.com", "correct horse");
    ASSERT_FALSE(stillRefused);
    ASSERT_NE(stillRefused.error().as<LoginLimited>(), nullptr);
    EXPECT_GE(stillRefused.error().as<LoginLimited>()->retryAfterSeconds, 59);
    EXPECT_LE(stillRefused.error().as<LoginLimited>()->retryAfterSeconds, 60);

    // Set to exactly one hour ago, the attempt is a little older than that by the time the sign-in
    // runs, so the limit has lapsed.
    PlaceLatestAttempt("ana@example.com", "1 hour");
    const auto signedIn = LoginWith(*auth, "ana@example.com", "correct horse");
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    EXPECT_TRUE(utils::ValidateJWT(signedIn->Token, kSecret));
    EXPECT_EQ(Counted("ana@example.com"), 0);
    // Three checks came from the first guesses, two from the other account and one from this
    // sign-in. The three refused attempts added none.
    EXPECT_EQ(hasher->Checks(), 3 + 3);
}

// A success forgets the failures before it, so the account has its whole allowance again.
TEST_F(ServiceTest, SuccessfulSignInClearsTheCount) {
    ASSERT_TRUE(Register("ana@example.com", "correct horse").ok());
    const auto [auth, hasher] = AuthWithLimit(3);
    // The count after each attempt runs 1, 2, 0, 1, 2, 3: the right password resets it, and the
    // last three failures fill the allowance again.
    for (const char* password : {"wrong", "wrong", "correct horse", "wrong", "wrong", "wrong"}) {
        SCOPED_TRACE(password);
        const auto login = LoginWith(*auth, "ana@example.com", password);
        EXPECT_EQ(login.ok(), std::string(password) == "correct horse");
    }
    EXPECT_EQ(Counted("ana@example.com"), 3);
    // The pointer leads into a temporary result, which lives until the end of this comparison; it
    // must not be kept for later use.
    EXPECT_NE(LoginWith(*auth, "ana@example.com", "correct horse").error().as<LoginLimited>(),
              nullptr);
}

// Sign-in for an address nobody holds stores nothing: the table grows only with patients.
TEST_F(ServiceTest, UnknownAddressesAreNotCounted) {
    // With a limit of 1, a single counted attempt would turn the second answer into a limit
    // refusal. Three equal answers show that nothing was counted.
    const auto [auth, hasher] = AuthWithLimit(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ApiErrorOf(LoginWith(*auth, "nobody@example.com", "guess").error()),
                  utils::ErrInvalidCredentials);
    }
    // The whole table is counted, because Counted joins on the patient and would give 0 here in
    // any case.
    EXPECT_EQ(side_->Int("SELECT count(*) FROM login_failure"), 0);
    // No patient means no stored hash, so there is nothing for bcrypt to compare.
    EXPECT_EQ(hasher->Checks(), 0);
}

// Without a usable count table, sign-in behaves as it did before there was a limit, and each
// count that could not be kept is logged.
TEST_F(ServiceTest, LimitFailsOpenWhenTheCountCannotBeKept) {
    // This database gets the patient table alone, so statements on the count tables fail while
    // reading the patient still works. It is declared before the pool and the service, which are
    // therefore destroyed before it.
    test::ScratchDatabase old(Db(), {test::kPatientTableOnly});
    auto opened =
        database::NewPostgresConnection(ConfigFor(old.Settings()), runner_.Io(), runner_.Workers());
    ASSERT_TRUE(opened) << opened.error().message();
    const auto [auth, hasher] = AuthWithLimit(1, *opened);
    // The row is written by hand because patients_ works on the fixture's database, not this one.
    // Hash is not counted, so Checks is still 0 when the sign-ins start.
    const auto hash = runner_.Run(hasher->Hash("correct horse", {}));
    ASSERT_TRUE(hash) << hash.error().message();
    old.Side().Exec(
        "INSERT INTO patient (name, email, password, created_at, updated_at) "
        "VALUES ('Ana', 'ana@example.com', $1, now(), now())",
        {*hash});

    std::vector<bool> outcomes;
    std::vector<std::string> counting;
    std::vector<std::string> clearing;
    {
        // The capture lasts for this block only. Outcomes are stored inside and asserted after it,
        // so no assertion runs while stderr is being captured, and the lines must be collected
        // before the block ends.
        const test::StderrCapture capture;
        for (int i = 0; i < 3; ++i) {
            const auto wrong = LoginWith(*auth, "ana@example.com", "guess");
            // The limit is 1, so a working count would have refused the second and third guesses.
            // All three must instead be answered as wrong passwords.
            outcomes.push_back(ApiErrorOf(wrong.error()) == utils::ErrInvalidCredentials);
        }
        outcomes.push_back(LoginWith(*auth, "ana@example.com", "correct horse").ok());
        counting = capture.LinesContaining("Erro ao contar tentativa de login: ");
        clearing = capture.LinesContaining("Erro ao limpar tentativas de login: ");
    }
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(hasher->Checks(), 4);
    // Four attempts give four lines, the successful one included, so an attempt is counted before
    // its password is known. Clearing is tried once, for the one success.
    EXPECT_EQ(counting.size(), 4U);
    EXPECT_EQ(clearing.size(), 1U);
    for (const auto& line : counting) {
        EXPECT_NE(line.find("login_failure"), std::string::npos) << line;
    }
}

// Ten registrations of one address at once: the existence check lets several through, the
// table lets exactly one in, and every other caller hears that the patient exists.
TEST_F(ServiceTest, ConcurrentRegistrationsOfOneAddressLetExactlyOneIn) {
    std::vector<test::Pending<Error>> pending;
    std::vector<Error> errors;
    std::vector<std::string> logged;
    {
        const test::StderrCapture capture;
        for (int i = 0; i < 10; ++i) {
            // Start sets a registration going without waiting for it. All ten are under way before
            // the first Get below, which gives them a chance to overlap.
            pending.push_back(runner_.Start(patients_->Register(
                {}, dto::RegisterPatientRequest{"Racer " + std::to_string(i), "race@example.com",
                                                "password " + std::to_string(i)})));
        }
        for (auto& p : pending) {
            errors.push_back(p.Get(60s));
        }
        logged = capture.LinesContaining("");
    }
    int successes = 0;
    // One success and nine refusals are expected. Which caller wins is left to scheduling, so the
    // stored name is not checked.
    for (const Error& error : errors) {
        if (error.ok()) {
            ++successes;
            continue;
        }
        EXPECT_EQ(ApiErrorOf(error), utils::ErrPatientAlreadyExists) << error.message();
    }
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(Patients("race@example.com"), 1);
    // How many lines appear depends on how many callers got past the existence check before the
    // winner's insert, so only their content is checked, not their number.
    for (const auto& line : logged) {
        EXPECT_NE(line.find("Erro ao criar paciente: "), std::string::npos) << line;
    }
}

// The clash test compares instants to the nanosecond, whatever the offset, and only among the
// patient's own appointments.
TEST_F(ServiceTest, ClashTestComparesInstantsOfThePatientsOwnAppointments) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    const std::int64_t bia = InsertPatient("bia@example.com");
    // The one appointment all cases are compared with. It belongs to the first patient, so the
    // same instant must be free for the second.
    ASSERT_TRUE(
        runner_.Run(appointments_->CreateAppointment(At("2030-01-01T10:00:00Z"), ana)).ok());
    struct Case {
        const char* when;
        std::int64_t patient;
        bool clash;
    };
    // 07:00 at -03:00 and 15:30 at +05:30 are both 10:00 UTC, so they clash. PostgreSQL timestamps
    // hold microseconds, so the two instants one nanosecond away would fall onto 10:00 if they
    // were rounded to that precision first. An id without a patient gives false, not an error.
    const std::vector<Case> cases = {
        {"2030-01-01T10:00:00Z", ana, true},
        {"2030-01-01T07:00:00-03:00", ana, true},
        {"2030-01-01T15:30:00+05:30", ana, true},
        {"2030-01-01T10:00:00.000000001Z", ana, false},
        {"2030-01-01T09:59:59.999999999Z", ana, false},
        {"2030-01-01T10:00:00Z", bia, false},
        {"2030-01-01T10:00:00Z", 987654, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.when) + " for patient " + std::to_string(c.patient));
        const auto clash = runner_.Run(appointments_->HasAppointmentAt(At(c.when), c.patient));
        ASSERT_TRUE(clash) << clash.error().message();
        EXPECT_EQ(*clash, c.clash);
    }
}

// Only a decimal integer, optionally signed, names an appointment to reschedule. Anything else
// fails with the conversion error before any statement: the table is locked meanwhile, so a
// statement would still be waiting.
TEST_F(ServiceTest, RescheduleTakesOnlyDecimalIds) {
    const std::int64_t ana = InsertPatient("ana@example.com");
    side_->Exec("INSERT INTO appointment (id, patient_id, date_time) VALUES (12, $1, $2)",
                {std::to_string(ana), "2030-01-01 10:00:00Z"});
    // Formats the stored time in UTC, so the expected text does not depend on the time zone of the
    // session.
    const auto storedAt = [&] {
        return side_->Value(
            "SELECT to_char(date_time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM "
            "appointment "
            "WHERE id = 12");
    };

    struct Good {
        const char* id;
        const char* when;
        const char* stored;
    };
    // Each case moves the appointment to a new time, so the text read back can only come from its
    // own update. A leading zero does not mean octal: "012" is 12, not 10. In the second case
    // 08:00 at -03:00 is stored as 11:00 UTC.
    for (const Good& c : {Good{"12", "2030-02-01T08:00:00Z", "2030-02-01 08:00:00"},
                          Good{"+12", "2030-03-01T08:00:00-03:00", "2030-03-01 11:00:00"},
                          Good{"012", "2030-04-01T08:00:00Z", "2030-04-01 08:00:00"}}) {
        SCOPED_TRACE(c.id);
        const Error error = runner_.Run(appointments_->UpdateAppointment(c.id, At(c.when)));
        EXPECT_TRUE(error.ok()) << error.message();
        EXPECT_EQ(storedAt(), c.stored);
    }

    struct Bad {
        const char* id;
        const char* message;
    };
    // Several of these would name 12 under looser rules: with the space skipped, or read as
    // hexadecimal. The last has twenty digits, more than a signed 64-bit integer holds, and gets
    // the range message instead of the syntax one.
    const std::vector<Bad> bad = {
        {" 12", R"(strconv.ParseInt: parsing " 12": invalid syntax)"},
        {"12 ", R"(strconv.ParseInt: parsing "12 ": invalid syntax)"},
        {"1_2", R"(strconv.ParseInt: parsing "1_2": invalid syntax)"},
        {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
        {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
        {"0x0C", R"(strconv.ParseInt: parsing "0x0C": invalid syntax)"},
        {"99999999999999999999",
         R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
    };
    // Taken only now, because the updates above need the table.
    test::TableLock lock(Db().ConnInfo(), "appointment");
    for (const auto& c : bad) {
        SCOPED_TRACE(std::string("id \"") + c.id + "\"");
        // The 10 s bound ends the wait if an update does reach the locked table, instead of
        // letting the test hang.
        const Error error =
            runner_.Run(appointments_->UpdateAppointment(c.id, At("2031-01-01T00:00:00Z")), 10s);
        EXPECT_EQ(error.message(), c.message);
    }
    // Released before the table is read again, since that read would otherwise wait for the lock.
    // The value must still be the one from the last good case.
    lock.Release();
    EXPECT_EQ(storedAt(), "2030-04-01 08:00:00");
}

TEST_F(ServiceTest, ClashTestReportsTheDatabaseBeingDown) {
    auto cluster = test::ClusterControl::Find(Db());
    if (!cluster) {
        TALVORA_SKIP_OR_FAIL("TALVORA_TEST_PG_DATA is not set: the cluster cannot be stopped");
    }
    // The patient has to be inserted while the cluster is still running.
    const std::int64_t ana = InsertPatient("ana@example.com");
    cluster->Stop();
    // The service must report the lost database as an error within the bound, not answer that
    // there is no clash.
    const auto down =
        runner_.Run(appointments_->HasAppointmentAt(At("2030-01-01T10:00:00Z"), ana), 15s);
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().message().empty());

    cluster->Start();
    // The same service and pool are asked again, so they must recover from the restart without
    // being rebuilt. No appointment was booked, hence false.
    const auto back = runner_.Run(appointments_->HasAppointmentAt(At("2030-01-01T10:00:00Z"), ana));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_FALSE(*back);
}

// Password work for a client that has gone is skipped when it could change nothing: a check
// then fails, a hash gives the cancellation (registration's insert would be refused too).
TEST_F(ServiceTest, PasswordWorkIsSkippedForClientsThatLeft) {
    const auto hasher = security::NewBcryptHasher(runner_.Workers());
    const auto hash = runner_.Run(hasher->Hash("secret-password", {}));
    ASSERT_TRUE(hash) << hash.error().message();
    // Shows first that password and hash match, so the false from the cancelled check below can
    // only come from the cancellation.
    const auto matched = runner_.Run(hasher->Check("secret-password", *hash, {}));
    ASSERT_TRUE(matched) << matched.error().message();
    EXPECT_TRUE(*matched);

    async::CancelSource gone;
    // Cancelled before any work is asked for, so the outcome does not depend on timing.
    gone.Cancel();
    const auto skippedCheck = runner_.Run(hasher->Check("secret-password", *hash, gone.Token()));
    // A skipped check is a successful result holding false, whereas a skipped hash has no value to
    // give and must be an error of the Canceled kind.
    ASSERT_TRUE(skippedCheck) << skippedCheck.error().message();
    EXPECT_FALSE(*skippedCheck);
    const auto skipped = runner_.Run(hasher->Hash("secret-password", gone.Token()));
    ASSERT_FALSE(skipped);
    EXPECT_NE(skipped.error().as<async::Canceled>(), nullptr) << skipped.error().message();

    // Registration for a client that has gone stores nothing, as before.
    const Error registered = runner_.Run(patients_->Register(
        gone.Token(), dto::RegisterPatientRequest{"Ana", "gone@example.com", "secret1"}));
    EXPECT_TRUE(registered.failed());
    EXPECT_EQ(Patients("gone@example.com"), 0);
}

// A NUL byte inside a name is refused with the database's kind of error; nothing is stored,
// least of all the name cut short at the NUL.
TEST_F(ServiceTest, RegistrationRefusesANameWithANulByte) {
    // The length is given because a string built from the bare literal would end at the NUL, as
    // "Ana". 3 letters, the NUL and 5 more make 9.
    const Error error = Register("nul@example.com", "secret1", std::string("Ana\0Silva", 9));
    EXPECT_TRUE(error.failed());
    // The error must not be a catalogue entry, which would present it as one of the service's own
    // refusals.
    EXPECT_FALSE(ApiErrorOf(error).has_value()) << error.message();
    EXPECT_EQ(Patients("nul@example.com"), 0);
}

}  // namespace
}  // namespace talvora::services
