#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/entities/appointment.hpp"
#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::repositories {

// The only access to the appointment table. A missing row is no appointment and no error.
class AppointmentRepository {
  public:
    AppointmentRepository() = default;
    AppointmentRepository(const AppointmentRepository&) = delete;
    AppointmentRepository& operator=(const AppointmentRepository&) = delete;
    AppointmentRepository(AppointmentRepository&&) = delete;
    AppointmentRepository& operator=(AppointmentRepository&&) = delete;
    virtual ~AppointmentRepository() = default;

    // Always runs to completion: an insert once begun is never cut short by a departing client.
    virtual boost::asio::awaitable<Error> Create(entities::Appointment appointment) const = 0;
    virtual boost::asio::awaitable<Error> Delete(async::CancelToken ctx, std::int64_t id) const = 0;
    // The patient's appointments. A long listing asks for `ctx` (its wait for its turn and its
    // statement end with it); a short one does not.
    virtual boost::asio::awaitable<Result<std::vector<entities::Appointment>>> GetAllByPatientID(
        async::CancelOnDemand ctx, std::int64_t id) const = 0;
    // `id` is the text the client sent; the database converts it.
    virtual boost::asio::awaitable<Result<std::optional<entities::Appointment>>> GetByID(
        async::CancelToken ctx, std::string id) const = 0;
    virtual boost::asio::awaitable<Error> Update(async::CancelToken ctx,
                                                 entities::Appointment appointment) const = 0;
};

}  // namespace talvora::repositories
