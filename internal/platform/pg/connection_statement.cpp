#include <array>
#include <string>

#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/message_text.hpp"
#include "internal/platform/pg/socket_wait.hpp"

// Connection's statements: choosing how a statement goes out (its text, bound to a prepared
// name, or prepared and run in one round trip), sending it, and reading its answer; the runs of
// one statement at a time under the caller's cancellation.

namespace talvora::pg {
namespace asio = boost::asio;

std::uint64_t StatementKey(std::string_view sql) {
    // FNV-1a: stable across processes and runs, so every connection names a text alike.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : sql) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

namespace {

// "s" and the key in sixteen hexadecimal digits, NUL-terminated for libpq.
std::array<char, 18> StatementName(std::uint64_t key) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::array<char, 18> name{};
    name[0] = 's';
    for (std::size_t i = 0; i < 16; ++i) {
        name[16 - i] = kDigits[(key >> (4 * i)) & 0xF];
    }
    name[17] = '\0';
    return name;
}

std::string Field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value == nullptr ? std::string{} : std::string(value);
}

Error ResultError(const PGresult* result) {
    return ServerError{Field(result, PG_DIAG_SEVERITY),
                       LogSafeText(Field(result, PG_DIAG_MESSAGE_PRIMARY)),
                       Field(result, PG_DIAG_SQLSTATE), Field(result, PG_DIAG_CONSTRAINT_NAME)};
}

Result<ResultPtr> Answer(ResultPtr result, const char* emptyFallback, PGconn* conn) {
    if (!result) {
        std::string text = LogSafeText(PQerrorMessage(conn));
        return MakeError(text.empty() ? std::string(emptyFallback) : text);
    }
    switch (PQresultStatus(result.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            return result;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
            return ResultError(result.get());
        default:
            return MakeError(std::string("unexpected database result: ") +
                             PQresStatus(PQresultStatus(result.get())));
    }
}

// The server refused a write because the session may not write: it is a standby (or was
// demoted to one), or its transactions are read-only.
bool RefusedAsReadOnly(const Result<ResultPtr>& outcome) {
    if (outcome) {
        return false;
    }
    const auto* server = outcome.error().as<ServerError>();
    return server != nullptr && server->sqlstate == kReadOnlySqlTransaction;
}

}  // namespace

// libpq would send a text parameter only up to a NUL; the server stores no NUL in a text.
Error Connection::RefuseNulBytes(const Params& params) {
    if (const int at = params.FirstWithNul(); at != 0) {
        return UnsendableParameter{"parameter $" + std::to_string(at) +
                                   " holds a NUL byte: invalid byte sequence for encoding "
                                   "\"UTF8\": 0x00"};
    }
    return {};
}

Result<ResultPtr> Connection::Answered(ResultPtr result) {
    auto outcome = Answer(std::move(result), "no result from the database", conn_);
    // The service writes: a session that refuses writes is kept no longer, so that a pool
    // whose host list names the new primary after a failover reconnects there.
    if (RefusedAsReadOnly(outcome)) {
        closing_ = true;
    }
    return outcome;
}

Connection::Sending Connection::ChooseSending(std::string_view sql, const Params& params,
                                              std::uint64_t key) const {
    // A prepare still on its way (pipelined use): binding to it now would race its answer.
    if (!prepare_ || (sql.empty() && params.Count() == 0) || preparing_.contains(key)) {
        return Sending::Unnamed;
    }
    const auto known = prepared_.find(key);
    if (known == prepared_.end()) {
        return Sending::PrepareAndRun;
    }
    // Another text already holds the name on this connection: that one keeps it.
    return known->second == sql ? Sending::Prepared : Sending::Unnamed;
}

bool Connection::Issue(Sending how, std::string_view sql, const Params& params, std::uint64_t key) {
    const auto values = params.Values();
    const auto name = StatementName(key);
    if (how == Sending::Prepared) {
        return PQsendQueryPrepared(conn_, name.data(), params.Count(), values.data(), nullptr,
                                   nullptr, 0) != 0;
    }
    const std::string statement(sql);
    if (how == Sending::Unnamed) {
        return PQsendQueryParams(conn_, statement.c_str(), params.Count(), nullptr, values.data(),
                                 nullptr, nullptr, 0) != 0;
    }
    return PQsendPrepare(conn_, name.data(), statement.c_str(), params.Count(), nullptr) != 0 &&
           PQsendQueryPrepared(conn_, name.data(), params.Count(), values.data(), nullptr, nullptr,
                               0) != 0;
}

int Connection::Send(Sending how, std::string_view sql, const Params& params, std::uint64_t key) {
    if (how == Sending::Unnamed && sql.empty() && params.Count() == 0) {
        return PQsendQuery(conn_, "");
    }
    if (how != Sending::PrepareAndRun) {
        return Issue(how, sql, params, key) ? 1 : 0;
    }
    // Parse, then Bind/Describe/Execute, then Sync: one round trip. Should the parse fail,
    // the server skips the rest up to the Sync and the connection stays usable.
    if (PQenterPipelineMode(conn_) == 0) {
        return 0;
    }
    const bool sent = Issue(how, sql, params, key) && PQpipelineSync(conn_) != 0;
    if (!sent) {
        abandoned_ = true;  // part of the pipeline may be queued: not worth untangling
    }
    return sent ? 1 : 0;
}

asio::awaitable<Result<ResultPtr>> Connection::Receive(Sending how, std::string_view sql,
                                                       std::uint64_t key,
                                                       const async::CancelToken& cancel) {
    const bool pipelined = how == Sending::PrepareAndRun;
    ResultPtr first;   // the only result, or the prepare's
    ResultPtr second;  // the run's, when pipelined
    bool ended = false;
    bool afterEnd = false;  // the previous call gave the end of one statement's results
    while (!ended) {
        if (PQisBusy(conn_) == 0) {
            PGresult* next = PQgetResult(conn_);
            if (next == nullptr) {
                // Pipelined, each statement's results end so; two in a row: nothing more comes.
                ended = !pipelined || afterEnd;
                afterEnd = true;
                continue;
            }
            afterEnd = false;
            ResultPtr owned(next);
            if (PQresultStatus(next) == PGRES_PIPELINE_SYNC) {
                break;
            }
            if (!first) {
                first = std::move(owned);
            } else if (pipelined && !second) {
                second = std::move(owned);
            }
            continue;
        }
        if (Error error = co_await WaitSocket(*socket_, SocketWait::Read, cancel, std::nullopt);
            error.failed()) {
            if (error.as<Canceled>() != nullptr) {
                RequestServerCancel();
            }
            co_return error;
        }
        if (PQconsumeInput(conn_) == 0) {
            co_return ClientError("could not read from the database");
        }
    }
    if (!pipelined) {
        co_return Answered(std::move(first));
    }
    if (PQexitPipelineMode(conn_) == 0) {
        abandoned_ = true;
    }
    const bool preparedNow = first && PQresultStatus(first.get()) == PGRES_COMMAND_OK;
    if (!preparedNow) {
        co_return Answered(std::move(first));
    }
    prepared_.emplace(key, std::string(sql));
    co_return Answered(std::move(second));
}

asio::awaitable<Result<ResultPtr>> Connection::Exec(std::string_view sql, const Params& params,
                                                    const async::CancelToken& cancel) {
    if (cancel.Cancelled()) {
        co_return Canceled{};
    }
    if (Error refused = RefuseNulBytes(params); refused.failed()) {
        co_return refused;
    }
    if (!socket_) {
        co_return MakeError("database connection is not open");
    }
    const std::uint64_t key = prepare_ ? StatementKey(sql) : 0;
    co_return co_await Run(ChooseSending(sql, params, key), sql, params, key, cancel);
}

asio::awaitable<Result<ResultPtr>> Connection::Run(Sending how, std::string_view sql,
                                                   const Params& params, std::uint64_t key,
                                                   const async::CancelToken& cancel) {
    if (Send(how, sql, params, key) == 0) {
        co_return ClientError("could not send the statement");
    }
    if (Error error = co_await Flush(cancel); error.failed()) {
        if (error.as<Canceled>() != nullptr) {
            RequestServerCancel();
        }
        co_return error;
    }
    co_return co_await Receive(how, sql, key, cancel);
}

asio::awaitable<Error> Connection::Flush(const async::CancelToken& cancel) {
    for (;;) {
        const int pending = PQflush(conn_);
        if (pending == 0) {
            co_return Error{};
        }
        if (pending < 0) {
            co_return ClientError("could not send to the database");
        }
        if (Error error = co_await WaitSocket(*socket_, SocketWait::Write, cancel, std::nullopt);
            error.failed()) {
            co_return error;
        }
        // The server may be waiting for us to read before it reads more.
        if (PQconsumeInput(conn_) == 0) {
            co_return ClientError("could not read from the database");
        }
    }
}

}  // namespace talvora::pg
