/*
 * Empties both tables over a side connection before opening the pool, so a test starts with known
 * rows and ids.
 */
#include "support/empty_tables.hpp"

#include "internal/infrastructure/database/postgres.hpp"

namespace talvora::test {

void EmptyTablesTest::SetUp() {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before Db() is used.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    side_ = std::make_unique<SideConnection>(Db().ConnInfo());
    side_->Exec("TRUNCATE patient, appointment RESTART IDENTITY CASCADE");
    auto opened = database::NewPostgresConnection(ConfigFor(Db().Settings()), runner_.Io(),
                                                  runner_.Workers());
    ASSERT_TRUE(opened) << opened.error().message();
    pool_ = *opened;
}

std::int64_t EmptyTablesTest::InsertPatient(const std::string& email) {
    return side_->Int(
        "INSERT INTO patient (name, email, password, created_at, updated_at) "
        "VALUES ('Side', $1, 'x', now(), now()) RETURNING id",
        {email});
}

}  // namespace talvora::test
