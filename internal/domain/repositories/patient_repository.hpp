#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/domain/entities/patient.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::repositories {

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
};

}  // namespace talvora::repositories
