#pragma once

// The PostgreSQL the test command starts, seen from the tests: where it is, a plain blocking
// side connection for looking behind the pool's back (pg_stat_activity, locks, fixtures), and
// guards for the things a test may disturb (the cluster itself, the environment, standard error).

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"

namespace talvora::test {

// Where the test database is: TALVORA_TEST_DB_HOST, _PORT, _USER and _NAME.
struct TestDatabase {
    std::string host;
    std::string port;
    std::string user;
    std::string name;

    // The service's settings for this database (no password, sslmode disable), or for another
    // database of the same cluster.
    [[nodiscard]] config::DatabaseConfig Settings(std::optional<std::string> database = {}) const;
    // A libpq connection string for the side connection.
    [[nodiscard]] std::string ConnInfo(std::optional<std::string> database = {}) const;
};

// A whole configuration around `database`, for tests that open the database the way the
// service does; the signing secret matters only to tests that check tokens.
config::Config ConfigFor(config::DatabaseConfig database,
                         std::string_view jwtSecret = "test-secret");

// The test database when TALVORA_TEST_DB_HOST is set. With TALVORA_TEST_DB_TEMPLATE also set,
// the process's own copy of that template database instead of TALVORA_TEST_DB_NAME: made at the
// first call, dropped when the process ends.
std::optional<TestDatabase> FindTestDatabase();

// TALVORA_REQUIRE_DB=1: a missing database fails the tests instead of skipping them.
bool DatabaseRequired();

// Skips the test with `why`, or fails it when the database is required.
#define TALVORA_SKIP_OR_FAIL(why)                  \
    do {                                           \
        if (::talvora::test::DatabaseRequired()) { \
            FAIL() << (why);                       \
        } else {                                   \
            GTEST_SKIP() << (why);                 \
        }                                          \
    } while (false)

// A fixture base that finds the test database or skips (or fails) the test. A derived SetUp
// calls this one first and returns when IsSkipped() or HasFatalFailure().
class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override;
    [[nodiscard]] const TestDatabase& Db() const { return *db_; }

  private:
    std::optional<TestDatabase> db_;
};

// The rows of a side query: every value as text, NULL as nullopt.
using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// A blocking libpq connection of the test's own, independent of the code under test. Every
// failure throws std::runtime_error with the server's message.
class SideConnection {
  public:
    explicit SideConnection(const std::string& conninfo);
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;
    SideConnection(SideConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    SideConnection& operator=(SideConnection&&) = delete;
    ~SideConnection();

    // Runs a statement with text parameters and gives its rows (none for a command).
    TextRows Query(const std::string& sql, const std::vector<std::string>& params = {});
    void Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        static_cast<void>(Query(sql, params));
    }
    // The first column of the first row; throws when there is none or it is NULL.
    std::string Value(const std::string& sql, const std::vector<std::string>& params = {});
    std::int64_t Int(const std::string& sql, const std::vector<std::string>& params = {});
    // Statements of other sessions that are running now and whose text holds `marker`.
    std::int64_t Running(const std::string& marker);

  private:
    PGconn* conn_;
};

// Holds ACCESS EXCLUSIVE on `table` in an open transaction of its own connection, so every
// statement touching the table waits, until Release() or destruction.
class TableLock {
  public:
    TableLock(const std::string& conninfo, const std::string& table);
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    TableLock(TableLock&&) = delete;
    TableLock& operator=(TableLock&&) = delete;
    ~TableLock();

    void Release();

  private:
    SideConnection side_;
    bool held_ = true;
};

// Stops and starts the test cluster (TALVORA_TEST_PG_DATA) on its port with scripts/pg.sh.
// Whatever happens in the test, the destructor leaves the cluster running.
class ClusterControl {
  public:
    // nullopt when the test command did not say where the cluster lives. Throws
    // std::runtime_error when test processes share the cluster (TALVORA_TEST_DB_TEMPLATE) and
    // this one was not started alone (TALVORA_TEST_CLUSTER_ALONE=1).
    static std::optional<ClusterControl> Find(const TestDatabase& db);

    ClusterControl(const ClusterControl&) = delete;
    ClusterControl& operator=(const ClusterControl&) = delete;
    ClusterControl(ClusterControl&& other) noexcept
        : dataDir_(std::move(other.dataDir_)),
          port_(std::move(other.port_)),
          stopped_(std::exchange(other.stopped_, false)) {}
    ClusterControl& operator=(ClusterControl&&) = delete;
    ~ClusterControl();

    // Each throws std::runtime_error when the script fails.
    void Stop();
    void Start();

  private:
    ClusterControl(std::string dataDir, std::string port)
        : dataDir_(std::move(dataDir)), port_(std::move(port)) {}

    std::string dataDir_;
    std::string port_;
    bool stopped_ = false;
};

// Sets or unsets environment variables for the guard's lifetime, then puts back what was there.
// Only while no other thread of the test reads the environment.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv(ScopedEnv&&) = delete;
    ScopedEnv& operator=(ScopedEnv&&) = delete;
    ~ScopedEnv();

    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);

  private:
    void Remember(const std::string& name);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sends file descriptor 2 to a temporary file while alive; Text() is what arrived so far.
class StderrCapture {
  public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    StderrCapture(StderrCapture&&) = delete;
    StderrCapture& operator=(StderrCapture&&) = delete;
    ~StderrCapture();

    [[nodiscard]] std::string Text() const;
    // The complete lines that contain `fragment`.
    [[nodiscard]] std::vector<std::string> LinesContaining(std::string_view fragment) const;

  private:
    int saved_ = -1;
    int file_ = -1;
};

// A loopback TCP port nobody listens on (bound once, then released).
std::uint16_t ClosedPort();

}  // namespace talvora::test
