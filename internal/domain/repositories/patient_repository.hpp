#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/domain/entities/patient.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::repositories {

// What counting one sign-in attempt against a patient's limit decided.
struct LoginAttempt {
    // The attempt may go on to the password check. It stays counted as a failure unless a
    // successful sign-in clears the count.
    bool allowed = false;
    // When refused: whole seconds, at least 1, until an attempt is allowed again.
    std::int64_t retryAfterSeconds = 0;
};

// How many more failures than the limit one account may have counted over every client address:
// guesses spread over many addresses meet this ceiling, guesses from one meet the limit.
inline constexpr std::int64_t kAccountCeilingFactor = 10;

// Stores patients and finds them again. A missing row is no patient and no error.
class PatientRepository {
  public:
    PatientRepository() = default;
    PatientRepository(const PatientRepository&) = delete;
    PatientRepository& operator=(const PatientRepository&) = delete;
    PatientRepository(PatientRepository&&) = delete;
    PatientRepository& operator=(PatientRepository&&) = delete;
    virtual ~PatientRepository() = default;

    // Inserts the patient; fills its ID, CreatedAt and UpdatedAt on success.
    virtual boost::asio::awaitable<Error> Create(async::CancelToken ctx,
                                                 entities::Patient& patient) const = 0;
    virtual boost::asio::awaitable<Result<std::optional<entities::Patient>>> GetByEmail(
        async::CancelToken ctx, std::string email) const = 0;
    virtual boost::asio::awaitable<Result<bool>> EmailExists(async::CancelToken ctx,
                                                             std::string email) const = 0;
    virtual boost::asio::awaitable<Result<std::optional<entities::Patient>>> GetByID(
        async::CancelToken ctx, std::int64_t id) const = 0;
    virtual boost::asio::awaitable<Error> Delete(std::string id) const = 0;

    // Counts an attempt to sign in as the patient from `clientAddress`, unless `maxFailures`
    // attempts from that address, or kAccountCeilingFactor times as many from every address,
    // are already counted within the hour after the latest one; then refuses it and counts
    // nothing. Atomic across every instance sharing the database. A failure is logged and
    // returned.
    virtual boost::asio::awaitable<Result<LoginAttempt>> CountLoginAttempt(
        async::CancelToken ctx, std::int64_t patientID, std::string clientAddress,
        std::int64_t maxFailures) const = 0;
    // Forgets the attempts counted from `clientAddress` and those counted over the account;
    // other addresses keep theirs. A failure is logged and returned.
    virtual boost::asio::awaitable<Error> ClearLoginFailures(async::CancelToken ctx,
                                                             std::int64_t patientID,
                                                             std::string clientAddress) const = 0;
};

}  // namespace talvora::repositories
