/*
 * Environment variables decide which PostgreSQL server the tests use and whether this process gets
 * its own copy of a template database. The settings found are turned into connection strings, on
 * which side connections run SQL next to the code under test; table locks and the creation and
 * dropping of the process's database are built on such connections. The remaining helpers stop and
 * restart the cluster, change environment variables, or redirect standard error. Those changes are
 * undone in destructors, so the lifetime of each object bounds its effect on the process or the
 * cluster.
 */
#include "support/test_database.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace talvora::test {
namespace {

// An empty variable counts as unset, so callers' value_or defaults apply to it too.
std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// A conninfo value in single quotes, as libpq reads it.
std::string Quoted(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        // Both the quote and the backslash need escaping: it's becomes 'it\'s'.
        if (c == '\'' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// A word for /bin/sh in single quotes.
std::string ShellWord(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        // Nothing can be escaped inside shell single quotes, so the quote is closed, an escaped
        // one added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

// `arguments` is pasted into the shell command as it stands, so callers must pass each variable
// word through ShellWord. Any status but zero throws.
void RunScript(const std::string& arguments) {
    const std::string command =
        "bash " + ShellWord(std::string(TALVORA_SOURCE_DIR) + "/scripts/pg.sh") + " " + arguments;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Every test process works in a database of its own, a copy of the template, so that processes
// can run side by side while each empties and fills its tables. Copied through the maintenance
// database, as a template may have no session while it is copied.
class ProcessDatabase {
  public:
    ProcessDatabase(const TestDatabase& cluster, const std::string& templateName)
        : cluster_(cluster), owner_(::getpid()) {
        // The name holds only lower-case letters, underscores and digits, so it can stand unquoted
        // in SQL; the template name comes from the environment and is quoted.
        cluster_.name = "talvora_test_process_" + std::to_string(owner_);
        SideConnection admin(cluster_.ConnInfo(std::string(kMaintenanceDatabase)));
        // A leftover of a killed run that had the same process id must not fail this one.
        admin.Exec("DROP DATABASE IF EXISTS " + cluster_.name + " WITH (FORCE)");
        admin.Exec("CREATE DATABASE " + cluster_.name + " TEMPLATE " +
                   QuotedIdentifier(templateName));
    }
    ProcessDatabase(const ProcessDatabase&) = delete;
    ProcessDatabase& operator=(const ProcessDatabase&) = delete;
    ProcessDatabase(ProcessDatabase&&) = delete;
    ProcessDatabase& operator=(ProcessDatabase&&) = delete;
    // Only the process that made it drops it: a forked child that exits leaves it alone.
    ~ProcessDatabase() {
        if (::getpid() != owner_) {
            return;
        }
        // An exception must not leave a destructor, and this one runs at process exit, so a failed
        // drop is only printed.
        try {
            SideConnection admin(cluster_.ConnInfo(std::string(kMaintenanceDatabase)));
            admin.Exec("DROP DATABASE IF EXISTS " + cluster_.name + " WITH (FORCE)");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not drop %s: %s\n", cluster_.name.c_str(), e.what());
        }
    }

    [[nodiscard]] const std::string& Name() const { return cluster_.name; }

  private:
    static constexpr std::string_view kMaintenanceDatabase = "postgres";

    static std::string QuotedIdentifier(std::string_view name) {
        std::string out = "\"";
        for (const char c : name) {
            // A double quote inside an identifier is doubled: a"b becomes "a""b".
            if (c == '"') {
                out.push_back('"');
            }
            out.push_back(c);
        }
        out.push_back('"');
        return out;
    }

    TestDatabase cluster_;
    pid_t owner_;
};

}  // namespace

config::DatabaseConfig TestDatabase::Settings(std::optional<std::string> database) const {
    return config::DatabaseConfig{.Host = host,
                                  .Port = port,
                                  .User = user,
                                  .Password = "",
                                  .Name = database.value_or(name),
                                  .SSLMode = "disable"};
}

// Every value is quoted, so spaces or quotes in a setting cannot split it into further options.
// Without `database` the string names this object's own database.
std::string TestDatabase::ConnInfo(std::optional<std::string> database) const {
    return "host=" + Quoted(host) + " port=" + Quoted(port) + " user=" + Quoted(user) +
           " dbname=" + Quoted(database.value_or(name)) + " connect_timeout=10";
}

std::optional<TestDatabase> FindTestDatabase() {
    auto host = Env("TALVORA_TEST_DB_HOST");
    if (!host) {
        return std::nullopt;
    }
    TestDatabase db{*host, Env("TALVORA_TEST_DB_PORT").value_or("5432"),
                    Env("TALVORA_TEST_DB_USER").value_or("postgres"),
                    Env("TALVORA_TEST_DB_NAME").value_or("talvora_test")};
    // The static is built from the first call's settings, and later calls reuse its name whatever
    // the variables say by then. Should its constructor throw, it stays unbuilt and the next call
    // tries again.
    if (const auto templateName = Env("TALVORA_TEST_DB_TEMPLATE")) {
        // Made at the first call, dropped when the process ends.
        static const ProcessDatabase kOwn(db, *templateName);
        db.name = kOwn.Name();
    }
    return db;
}

bool DatabaseRequired() {
    return Env("TALVORA_REQUIRE_DB") == "1";
}

// The lookup is repeated for each test, yet all tests in a process share the one copied database,
// so rows left by one test are there for the next.
void DatabaseTest::SetUp() {
    db_ = FindTestDatabase();
    if (!db_) {
        TALVORA_SKIP_OR_FAIL("TALVORA_TEST_DB_HOST is not set: no PostgreSQL to test against");
    }
}

SideConnection::SideConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (conn_ == nullptr) {
        throw std::runtime_error("side connection: out of memory");
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        // The message is copied first because PQfinish frees its buffer. The connection is closed
        // here since the destructor does not run for an object whose constructor throws.
        const std::string message = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw std::runtime_error("side connection: " + message);
    }
    // Notices ("... does not exist, skipping") are no news to a test.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

SideConnection::~SideConnection() {
    if (conn_ != nullptr) {
        PQfinish(conn_);
    }
}

TextRows SideConnection::Query(const std::string& sql, const std::vector<std::string>& params) {
    // The pointers borrow from `params`, which outlives the call. Values travel apart from the SQL
    // text, so they need no quoting.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        values.push_back(param.c_str());
    }
    const std::unique_ptr<PGresult, ResultDeleter> result(
        PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                     nullptr, nullptr, 0));
    // A null result reads as a fatal error here, so it takes the throwing path as well.
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("side query \"" + sql + "\": " + PQerrorMessage(conn_));
    }
    TextRows rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        auto& out = rows.emplace_back();
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            // SQL NULL becomes an empty optional, which keeps it distinct from an empty string. A
            // command that returns no rows gives an empty result.
            if (PQgetisnull(result.get(), row, column) != 0) {
                out.emplace_back();
            } else {
                out.emplace_back(
                    std::string(PQgetvalue(result.get(), row, column),
                                static_cast<std::size_t>(PQgetlength(result.get(), row, column))));
            }
        }
    }
    return rows;
}

std::string SideConnection::Value(const std::string& sql, const std::vector<std::string>& params) {
    const TextRows rows = Query(sql, params);
    if (rows.empty() || rows.front().empty() || !rows.front().front()) {
        throw std::runtime_error("side query \"" + sql + "\" gave no value");
    }
    return *rows.front().front();
}

// Throws when there is no row, when the value is NULL, or when the text does not start with a
// number that fits.
std::int64_t SideConnection::Int(const std::string& sql, const std::vector<std::string>& params) {
    return std::stoll(Value(sql, params));
}

// Counts the other sessions executing a statement whose text contains `marker`. It is a plain
// substring search, so % and _ have no special meaning.
std::int64_t SideConnection::Running(const std::string& marker) {
    return Int(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
        "AND position($1 in query) > 0",
        {marker});
}

// A table lock lasts until its transaction ends, hence the BEGIN. This mode conflicts with every
// other, so even a plain SELECT on the table waits until Release.
TableLock::TableLock(const std::string& conninfo, const std::string& table) : side_(conninfo) {
    side_.Exec("BEGIN");
    side_.Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
}

TableLock::~TableLock() {
    try {
        Release();
    } catch (const std::exception&) {
        // Closing the connection ends the transaction anyway.
    }
}

void TableLock::Release() {
    if (held_) {
        // Cleared before the ROLLBACK, so that if it throws, the destructor does not send it
        // again.
        held_ = false;
        side_.Exec("ROLLBACK");
    }
}

std::optional<ClusterControl> ClusterControl::Find(const TestDatabase& db) {
    auto dataDir = Env("TALVORA_TEST_PG_DATA");
    if (!dataDir) {
        return std::nullopt;
    }
    // Test processes that each have a database of their own run side by side; stopping the
    // cluster under them would fail them at random, so only a test run alone may.
    if (Env("TALVORA_TEST_DB_TEMPLATE") && Env("TALVORA_TEST_CLUSTER_ALONE") != "1") {
        throw std::runtime_error(
            "this test stops the cluster while other tests may be using it: add it to the tests "
            "that run alone (TALVORA_CLUSTER_TESTS in tests/CMakeLists.txt)");
    }
    // The port is kept so that Start brings the cluster back where `db` expects it.
    return ClusterControl(*dataDir, db.port);
}

ClusterControl::~ClusterControl() {
    if (stopped_) {
        try {
            Start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not restart the test cluster: " << e.what();
        }
    }
}

void ClusterControl::Stop() {
    // Set before the script runs: a stop that fails halfway still makes the destructor start the
    // cluster.
    stopped_ = true;
    RunScript("stop " + ShellWord(dataDir_));
}

void ClusterControl::Start() {
    RunScript("start " + ShellWord(dataDir_) + " " + ShellWord(port_) + " --fsync-off");
    // Reached only when the script succeeded; after a failed start the destructor tries once more.
    stopped_ = false;
}

ScopedEnv::~ScopedEnv() {
    // Undone newest first, so a variable changed twice ends with its oldest value: A set to 1 and
    // then 2 goes back to 1, then to what it was before.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

// Must run before the variable is changed, as it records the present value; none means it was
// unset and is to be removed again.
void ScopedEnv::Remember(const std::string& name) {
    saved_.emplace_back(name, Env(name.c_str()));
    // An empty value counts as set for libpq; keep it exactly.
    if (!saved_.back().second && std::getenv(name.c_str()) != nullptr) {
        saved_.back().second = std::string();
    }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
}

StderrCapture::StderrCapture() {
    // Text buffered earlier still goes to the old standard error, not into the capture.
    std::fflush(stderr);
    char path[] = "/tmp/talvora-stderr-XXXXXX";
    // mkstemp writes the final name into `path`, so that must be a writable array. Once unlinked,
    // the file lives on through its descriptors and vanishes when they are closed.
    file_ = ::mkstemp(path);
    if (file_ < 0) {
        throw std::runtime_error("cannot create a file for standard error");
    }
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    // Whatever is still buffered belongs to the capture and must leave before the descriptor is
    // switched back.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
}

std::string StderrCapture::Text() const {
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread leaves the file offset alone. The redirected standard error shares that offset, so
        // moving it would make later output land in the wrong place.
        const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

std::vector<std::string> StderrCapture::LinesContaining(std::string_view fragment) const {
    const std::string text = Text();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only lines ended by a line feed count: in "one\ntwo" the search yields "one" and drops
    // "two".
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (line.find(fragment) != std::string::npos) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket
    // never listens and is closed before the return, so the port is not reserved for the caller.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("cannot find a free port");
    }
    return ntohs(address.sin_port);
}

// Only the database settings and the JWT secret are filled in; everything else keeps the defaults
// of Config.
config::Config ConfigFor(config::DatabaseConfig database, std::string_view jwtSecret) {
    config::Config cfg;
    cfg.Database = std::move(database);
    cfg.JWT.Secret = std::string(jwtSecret);
    return cfg;
}

}  // namespace talvora::test
