/*
 * Turns the database settings into a libpq connection string and opens a pool from it. The pool is
 * handed out only after a ping has succeeded; its limits are set after that. The ping is a
 * coroutine but the caller gets a plain result, because the function drives `io` itself.
 */
#include "internal/infrastructure/database/postgres.hpp"

#include <boost/asio/co_spawn.hpp>
#include <optional>

namespace talvora::database {
namespace {

constexpr std::size_t kMaxOpenConnections = 25;
constexpr std::size_t kMaxIdleConnections = 25;

bool NeedsQuoting(std::string_view value) {
    // An empty value needs its quotes: libpq skips blanks after the equals sign, so "password=
    // dbname=x" would take "dbname=x" as the password.
    return value.empty() || value.find_first_of(" \t\n\v\f\r'\\") != std::string_view::npos;
}

void AppendValue(std::string& out, std::string_view value) {
    if (!NeedsQuoting(value)) {
        out += value;
        return;
    }
    out.push_back('\'');
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('\'');
}

}  // namespace

std::string ConnectionString(const config::DatabaseConfig& db) {
    std::string dsn;
    const std::pair<std::string_view, const std::string*> pairs[] = {
        {"host=", &db.Host},          {" port=", &db.Port},   {" user=", &db.User},
        {" password=", &db.Password}, {" dbname=", &db.Name}, {" sslmode=", &db.SSLMode}};
    for (const auto& [key, value] : pairs) {
        dsn += key;
        AppendValue(dsn, *value);
    }
    if (!db.TargetSessionAttrs.empty()) {
        dsn += " target_session_attrs=";
        AppendValue(dsn, db.TargetSessionAttrs);
    }
    return dsn;
}

Result<std::shared_ptr<pg::Pool>> NewPostgresConnection(const config::Config& cfg,
                                                        boost::asio::io_context& io,
                                                        boost::asio::any_io_executor blocking) {
    auto pool = std::make_shared<pg::Pool>(ConnectionString(cfg.Database),
                                           pg::Executors{io.get_executor(), std::move(blocking)});
    pool->UsePreparedStatements(cfg.Database.PreparedStatements);
    std::optional<Error> checked;
    // The handler writes to a local by reference, which holds because run() below ends before this
    // frame does.
    boost::asio::co_spawn(io, pool->Ping(), [&checked](std::exception_ptr fault, Error error) {
        checked = fault ? MakeError("database check failed unexpectedly") : std::move(error);
    });
    io.run();
    // Having run out of work, `io` counts as stopped, and the caller's next run() would return at
    // once without this.
    io.restart();
    if (!checked || checked->failed()) {
        return Wrap("failed to ping database: ",
                    checked ? *checked : MakeError("database check did not finish"));
    }
    pool->SetMaxOpenConns(kMaxOpenConnections);
    pool->SetMaxIdleConns(kMaxIdleConnections);
    return pool;
}

}  // namespace talvora::database
