/*
 * Lets callers obtain a patient repository over a shared pool without seeing its concrete class.
 */
#pragma once

#include <memory>

#include "internal/domain/repositories/patient_repository.hpp"
#include "internal/platform/pg/pool.hpp"

namespace talvora::repositories {

std::shared_ptr<PatientRepository> NewPatientRepository(std::shared_ptr<pg::Pool> db);

}  // namespace talvora::repositories
