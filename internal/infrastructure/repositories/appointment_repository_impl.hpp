/*
 * Lets callers obtain an appointment repository over a shared pool without seeing its concrete
 * class.
 */
#pragma once

#include <memory>

#include "internal/domain/repositories/appointment_repository.hpp"
#include "internal/platform/pg/pool.hpp"

namespace talvora::repositories {

std::shared_ptr<AppointmentRepository> NewAppointmentRepository(std::shared_ptr<pg::Pool> db);

}  // namespace talvora::repositories
