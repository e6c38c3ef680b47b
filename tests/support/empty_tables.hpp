#pragma once

// The test database with its tables emptied, opened the way the service opens it: the fixture
// of the tests that run the repositories (and the services over them) against the real tables.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/pg/pool.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::test {

// SetUp empties the patient and appointment tables (identities restart at 1), then opens the
// service's pool on the database. A derived SetUp calls this one first and returns when
// IsSkipped() or HasFatalFailure().
class EmptyTablesTest : public DatabaseTest {
  protected:
    void SetUp() override;

    // Inserts a patient behind the pool's back and gives its id.
    std::int64_t InsertPatient(const std::string& email);

    AsyncRunner runner_;
    std::shared_ptr<pg::Pool> pool_;
    std::unique_ptr<SideConnection> side_;
};

}  // namespace talvora::test
