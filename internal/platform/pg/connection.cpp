#include "internal/platform/pg/connection.hpp"

#include <poll.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/async/offload.hpp"
#include "internal/platform/pg/errors.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

namespace {

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running...");
// log lines must stay one line each.
std::string OneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank && c != ' ') {
            out.push_back(' ');
        }
        pendingBlank = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string Field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value == nullptr ? std::string{} : std::string(value);
}

Error ResultError(const PGresult* result) {
    return ServerError{Field(result, PG_DIAG_SEVERITY),
                       OneLine(Field(result, PG_DIAG_MESSAGE_PRIMARY)),
                       Field(result, PG_DIAG_SQLSTATE), Field(result, PG_DIAG_CONSTRAINT_NAME)};
}

struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

// Shared between a socket wait and the cancellation callback that may interrupt it; both run
// on the waiting coroutine's executor.
struct WaitState {
    asio::posix::stream_descriptor* socket = nullptr;
    bool canceled = false;
};

// Starting a connection reads files and may resolve names: the worker pool's job. Not a
// coroutine, and awaited through a named local: GCC 12 destroys lambdas made inside a co_await
// expression of a coroutine twice.
asio::awaitable<PGconn*> StartConnection(const asio::any_io_executor& workers,
                                         const std::string& conninfo) {
    // Given last, this wins over the environment; everything else may come from PG* variables.
    return async::Offload(workers, [settings = conninfo + " client_encoding=UTF8"] {
        return PQconnectStart(settings.c_str());
    });
}

}  // namespace

Error CheckConnectionString(const std::string& conninfo) {
    char* message = nullptr;
    const std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(
        PQconninfoParse(conninfo.c_str(), &message));
    if (!options) {
        std::string text = message != nullptr ? OneLine(message) : "invalid connection string";
        PQfreemem(message);
        return MakeError(text);
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) != "sslmode" || option->val == nullptr) {
            continue;
        }
        const std::string_view mode = option->val;
        if (mode != "disable" && mode != "require" && mode != "verify-ca" &&
            mode != "verify-full") {
            return MakeError("unsupported sslmode \"" + std::string(mode) +
                             "\"; only \"disable\", \"require\", \"verify-ca\" and \"verify-full\" "
                             "are supported");
        }
    }
    return {};
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(std::string conninfo,
                                                                      Executors executors,
                                                                      async::CancelToken cancel) {
    if (Error invalid = CheckConnectionString(conninfo)) {
        co_return invalid;
    }
    auto starting = StartConnection(executors.workers, conninfo);
    PGconn* started = co_await std::move(starting);
    if (started == nullptr) {
        co_return MakeError("out of memory allocating a database connection");
    }
    std::unique_ptr<Connection> connection(
        new Connection(started, executors));  // NOLINT: private constructor
    if (Error error = co_await connection->Connect(cancel)) {
        co_return error;
    }
    auto session = co_await connection->Exec("SET DateStyle = 'ISO, MDY'", Params{}, cancel);
    if (!session) {
        co_return session.error();
    }
    co_return std::move(connection);
}

Connection::~Connection() {
    if (socket_) {
        static_cast<void>(socket_->release());  // libpq owns the descriptor and closes it
    }
    PQfinish(conn_);
}

Error Connection::ClientError(std::string_view fallback) const {
    std::string text = OneLine(PQerrorMessage(conn_));
    return MakeError(text.empty() ? std::string(fallback) : text);
}

void Connection::TrackSocket() {
    const int fd = PQsocket(conn_);
    if (fd == socketFd_ && socket_) {
        return;
    }
    if (socket_) {
        static_cast<void>(socket_->release());
        socket_.reset();
    }
    socketFd_ = fd;
    if (fd >= 0) {
        socket_.emplace(executors_.io, fd);
    }
}

asio::awaitable<Error> Connection::WaitSocket(Wait what, const async::CancelToken& cancel) {
    TrackSocket();
    if (!socket_) {
        co_return ClientError("database connection has no socket");
    }
    if (cancel.Cancelled()) {
        co_return Canceled{};
    }
    const auto self = co_await asio::this_coro::executor;
    auto state = std::make_shared<WaitState>();
    state->socket = &*socket_;
    const auto subscription = cancel.OnCancel([state, self] {
        asio::post(self, [state] {
            state->canceled = true;
            if (state->socket != nullptr) {
                state->socket->cancel();
            }
        });
    });
    const auto type = what == Wait::Read ? asio::posix::stream_descriptor::wait_read
                                         : asio::posix::stream_descriptor::wait_write;
    auto [ec] = co_await socket_->async_wait(type, asio::as_tuple(asio::use_awaitable));
    state->socket = nullptr;
    if (state->canceled || cancel.Cancelled()) {
        co_return Canceled{};
    }
    if (ec) {
        co_return MakeError("database socket: " + ec.message());
    }
    co_return Error{};
}

asio::awaitable<Error> Connection::Connect(const async::CancelToken& cancel) {
    if (PQstatus(conn_) == CONNECTION_BAD) {
        co_return ClientError("could not start a database connection");
    }
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            co_return ClientError("database connection failed");
        }
        if (Error error = co_await WaitSocket(
                status == PGRES_POLLING_READING ? Wait::Read : Wait::Write, cancel)) {
            co_return error;
        }
        status = PQconnectPoll(conn_);
    }
    TrackSocket();
    // Notices would go to standard error in libpq's own format; the service logs its own lines.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn_, 1) != 0) {
        co_return ClientError("could not make the database connection non-blocking");
    }
    co_return Error{};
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
        if (Error error = co_await WaitSocket(Wait::Write, cancel)) {
            co_return error;
        }
        // The server may be waiting for us to read before it reads more.
        if (PQconsumeInput(conn_) == 0) {
            co_return ClientError("could not read from the database");
        }
    }
}

void Connection::RequestServerCancel() {
    abandoned_ = true;
    PGcancel* request = PQgetCancel(conn_);
    if (request == nullptr) {
        return;
    }
    // Sending a cancel request blocks in libpq; the caller does not wait for it.
    asio::post(executors_.workers, [request] {
        std::array<char, 256> message{};
        PQcancel(request, message.data(), static_cast<int>(message.size()));
        PQfreeCancel(request);
    });
}

asio::awaitable<Result<ResultPtr>> Connection::Exec(std::string_view sql, const Params& params,
                                                    const async::CancelToken& cancel) {
    if (cancel.Cancelled()) {
        co_return Canceled{};
    }
    const std::string statement(sql);
    const auto values = params.Values();
    const int sent = params.Count() == 0 && sql.empty()
                         ? PQsendQuery(conn_, "")
                         : PQsendQueryParams(conn_, statement.c_str(), params.Count(), nullptr,
                                             values.data(), nullptr, nullptr, 0);
    if (sent == 0) {
        co_return ClientError("could not send the statement");
    }
    if (Error error = co_await Flush(cancel)) {
        if (error.as<Canceled>() != nullptr) {
            RequestServerCancel();
        }
        co_return error;
    }
    ResultPtr first;
    for (;;) {
        if (PQisBusy(conn_) == 0) {
            PGresult* next = PQgetResult(conn_);
            if (next == nullptr) {
                break;
            }
            ResultPtr owned(next);
            if (!first) {
                first = std::move(owned);
            }
            continue;
        }
        if (Error error = co_await WaitSocket(Wait::Read, cancel)) {
            if (error.as<Canceled>() != nullptr) {
                RequestServerCancel();
            }
            co_return error;
        }
        if (PQconsumeInput(conn_) == 0) {
            co_return ClientError("could not read from the database");
        }
    }
    if (!first) {
        co_return ClientError("no result from the database");
    }
    switch (PQresultStatus(first.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            co_return std::move(first);
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
            co_return ResultError(first.get());
        default:
            co_return MakeError(std::string("unexpected database result: ") +
                                PQresStatus(PQresultStatus(first.get())));
    }
}

bool Connection::Reusable() const {
    return !abandoned_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE && PQisBusy(conn_) == 0;
}

bool Connection::StillOpen() {
    if (!Reusable()) {
        return false;
    }
    // A server that shut down sends its farewell message and then closes; the two may take
    // separate reads to notice, so keep reading while the socket has something.
    for (int reads = 0; reads < 4; ++reads) {
        pollfd probe{PQsocket(conn_), POLLIN, 0};
        if (::poll(&probe, 1, 0) <= 0) {
            break;
        }
        if (PQconsumeInput(conn_) == 0) {
            return false;
        }
        while (PGnotify* note = PQnotifies(conn_)) {
            PQfreemem(note);
        }
    }
    return Reusable();
}

}  // namespace talvora::pg
