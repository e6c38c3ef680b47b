#include "internal/platform/pg/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "internal/platform/async/offload.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/message_text.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

namespace {

std::string Field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value == nullptr ? std::string{} : std::string(value);
}

Error ResultError(const PGresult* result) {
    return ServerError{Field(result, PG_DIAG_SEVERITY),
                       LogSafeText(Field(result, PG_DIAG_MESSAGE_PRIMARY)),
                       Field(result, PG_DIAG_SQLSTATE), Field(result, PG_DIAG_CONSTRAINT_NAME)};
}

// A connect deadline passed (libpq's own words for it).
struct TimedOut {
    [[nodiscard]] std::string Error() const { return "timeout expired"; }
};

struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

// Shared between a socket wait and what may interrupt it (the call's cancellation, a connect
// deadline); all of them run on the waiting call's strand, and `socket` is set only while the
// wait is pending.
struct WaitState {
    asio::posix::stream_descriptor* socket = nullptr;
    bool canceled = false;
    bool timedOut = false;
};

// Lends libpq's socket to the reactor for one wait. Releasing it deregisters the descriptor
// while it is still the same socket: libpq may close it in its next step and open another,
// which usually gets the same number.
class BorrowedSocket {
  public:
    BorrowedSocket(const asio::any_io_executor& io, int fd) : socket_(io) {
        boost::system::error_code ec;
        static_cast<void>(socket_.assign(fd, ec));
        error_ = ec;
    }
    BorrowedSocket(const BorrowedSocket&) = delete;
    BorrowedSocket& operator=(const BorrowedSocket&) = delete;
    BorrowedSocket(BorrowedSocket&&) = delete;
    BorrowedSocket& operator=(BorrowedSocket&&) = delete;
    ~BorrowedSocket() {
        if (socket_.is_open()) {
            static_cast<void>(socket_.release());  // libpq owns the descriptor
        }
    }

    [[nodiscard]] asio::posix::stream_descriptor& Get() { return socket_; }
    [[nodiscard]] const boost::system::error_code& AssignError() const { return error_; }

  private:
    asio::posix::stream_descriptor socket_;
    boost::system::error_code error_;
};

// What a socket is, as opposed to the number it has now: sockets live on one file system, each
// with an inode of its own while it is open.
struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

std::optional<SocketIdentity> IdentityOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    return SocketIdentity{info.st_dev, info.st_ino};
}

// The connect time-out libpq settled on for this connection (connect_timeout, else
// PGCONNECT_TIMEOUT), read as libpq reads it: none when unset, zero or negative; at least two
// seconds otherwise.
std::optional<std::chrono::seconds> ConnectTimeout(PGconn* conn) {
    const std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(PQconninfo(conn));
    if (!options) {
        return std::nullopt;
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) != "connect_timeout" || option->val == nullptr) {
            continue;
        }
        std::string_view text = option->val;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
            text.remove_prefix(1);
        }
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
            text.remove_suffix(1);
        }
        int seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec != std::errc{} || end != text.data() + text.size() || seconds <= 0) {
            return std::nullopt;
        }
        return std::chrono::seconds(std::max(seconds, 2));
    }
    return std::nullopt;
}

// Starting a connection reads files and may resolve names: the blocking executor's job. Not a
// coroutine, and awaited through a named local: GCC 12 destroys lambdas made inside a co_await
// expression of a coroutine twice.
asio::awaitable<PGconn*> StartConnection(const asio::any_io_executor& blocking,
                                         const std::string& conninfo) {
    // Given last, this wins over the environment; everything else may come from PG* variables.
    return async::Offload(blocking, [settings = conninfo + " client_encoding=UTF8"] {
        return PQconnectStart(settings.c_str());
    });
}

// Each step may move on to the next address or host, which means resolving its name.
asio::awaitable<PostgresPollingStatusType> PollConnection(const asio::any_io_executor& blocking,
                                                          PGconn* conn) {
    return async::Offload(blocking, [conn] { return PQconnectPoll(conn); });
}

std::string ServerName(PGconn* conn) {
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    return "connection to server at \"" + LogSafeText(host != nullptr ? host : "") + "\", port " +
           LogSafeText(port != nullptr ? port : "");
}

}  // namespace

Error CheckConnectionString(const std::string& conninfo) {
    char* message = nullptr;
    const std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(
        PQconninfoParse(conninfo.c_str(), &message));
    if (!options) {
        std::string text = message != nullptr ? LogSafeText(message) : "invalid connection string";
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

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(
    std::string conninfo, Executors executors, std::shared_ptr<const CancelRequests> cancels,
    async::CancelToken cancel, bool prepareStatements) {
    if (Error invalid = CheckConnectionString(conninfo); invalid.failed()) {
        co_return invalid;
    }
    auto starting = StartConnection(executors.blocking, conninfo);
    PGconn* started = co_await std::move(starting);
    if (started == nullptr) {
        co_return MakeError("out of memory allocating a database connection");
    }
    std::unique_ptr<Connection> connection(
        // NOLINTNEXTLINE: private constructor
        new Connection(started, executors, std::move(cancels), prepareStatements));
    if (Error error = co_await connection->Connect(cancel); error.failed()) {
        co_return error;
    }
    // Run once per connection: not worth a prepared statement.
    auto session = co_await connection->Run(Sending::Unnamed, "SET DateStyle = 'ISO, MDY'",
                                            Params{}, 0, cancel);
    if (!session) {
        co_return session.error();
    }
    co_return std::move(connection);
}

Connection::~Connection() {
    if (socket_) {
        boost::system::error_code ignored;
        static_cast<void>(socket_->close(ignored));  // the duplicate, deregistered first
    }
    PQfinish(conn_);
}

Error Connection::ClientError(std::string_view fallback) const {
    std::string text = LogSafeText(PQerrorMessage(conn_));
    return MakeError(text.empty() ? std::string(fallback) : text);
}

asio::awaitable<Error> Connection::WaitSocket(asio::posix::stream_descriptor& socket, Wait what,
                                              const async::CancelToken& cancel, Deadline deadline) {
    if (cancel.Cancelled()) {
        co_return Canceled{};
    }
    const auto strand = co_await asio::this_coro::executor;
    auto state = std::make_shared<WaitState>();
    state->socket = &socket;
    const auto subscription = cancel.OnCancel([state, strand] {
        asio::post(strand, [state] {
            state->canceled = true;
            if (state->socket != nullptr) {
                state->socket->cancel();
            }
        });
    });
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(strand, *deadline);
        timer->async_wait([state](const boost::system::error_code& ec) {
            if (ec) {
                return;  // the wait ended first
            }
            state->timedOut = true;
            if (state->socket != nullptr) {
                state->socket->cancel();
            }
        });
    }
    const auto type = what == Wait::Read ? asio::posix::stream_descriptor::wait_read
                                         : asio::posix::stream_descriptor::wait_write;
    auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
    state->socket = nullptr;
    if (state->canceled || cancel.Cancelled()) {
        co_return Canceled{};
    }
    if (state->timedOut) {
        co_return TimedOut{};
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
    const auto timeout = ConnectTimeout(conn_);
    std::optional<SocketIdentity> attempt;  // the socket the deadline belongs to
    Deadline deadline;
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            co_return ClientError("database connection failed");
        }
        const int fd = PQsocket(conn_);
        if (fd < 0) {
            co_return ClientError("database connection has no socket");
        }
        if (timeout) {
            // A new socket is a new address: its time starts now.
            const auto identity = IdentityOf(fd);
            if (!deadline || !identity || identity != attempt) {
                attempt = identity;
                deadline = std::chrono::steady_clock::now() + *timeout;
            }
        }
        {
            BorrowedSocket socket(executors_.io, fd);
            if (socket.AssignError()) {
                co_return MakeError("database socket: " + socket.AssignError().message());
            }
            Error waited = co_await WaitSocket(
                socket.Get(), status == PGRES_POLLING_READING ? Wait::Read : Wait::Write, cancel,
                deadline);
            if (waited.as<TimedOut>() != nullptr) {
                co_return MakeError(ServerName(conn_) + " failed: " + waited.message());
            }
            if (waited.failed()) {
                co_return waited;
            }
        }
        auto polling = PollConnection(executors_.blocking, conn_);
        status = co_await std::move(polling);
    }
    // The reactor watches a duplicate of libpq's socket, never libpq's own number: libpq closes
    // its descriptor the moment it sees the connection fail, and a number closed under the
    // reactor is soon given to a socket opened elsewhere (another connection's), whose
    // registration the reactor would then re-arm for this connection or remove.
    const int watched = ::fcntl(PQsocket(conn_), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
        co_return MakeError("database socket: " + std::system_category().message(errno));
    }
    socket_.emplace(executors_.io);
    boost::system::error_code ec;
    static_cast<void>(socket_->assign(watched, ec));
    if (ec) {
        socket_.reset();
        ::close(watched);
        co_return MakeError("database socket: " + ec.message());
    }
    // Notices would go to standard error in libpq's own format; the service logs its own lines.
    // An error the server sends outside any statement (an administrator's termination, a
    // shutdown) reaches libpq as a notice too: it marks the connection as closing.
    PQsetNoticeReceiver(
        conn_,
        [](void* self, const PGresult* notice) {
            const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
            const std::string_view level = severity != nullptr ? severity : "";
            if (level == "FATAL" || level == "PANIC") {
                static_cast<Connection*>(self)->closing_ = true;
            }
        },
        this);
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
        if (Error error = co_await WaitSocket(*socket_, Wait::Write, cancel, std::nullopt);
            error.failed()) {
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
    cancels_->Send(conn_);
}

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

// libpq would send a text parameter only up to a NUL; the server stores no NUL in a text.
Error RefuseNulBytes(const Params& params) {
    if (const int at = params.FirstWithNul(); at != 0) {
        return UnsendableParameter{"parameter $" + std::to_string(at) +
                                   " holds a NUL byte: invalid byte sequence for encoding "
                                   "\"UTF8\": 0x00"};
    }
    return {};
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

// The server reports this at the start of a session and whenever it changes (PostgreSQL 14
// and later).
bool InHotStandby(const PGconn* conn) {
    const char* value = PQparameterStatus(conn, "in_hot_standby");
    return value != nullptr && std::string_view(value) == "on";
}

}  // namespace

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
        if (Error error = co_await WaitSocket(*socket_, Wait::Read, cancel, std::nullopt);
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

Error Connection::EnterPipeline() {
    if (!socket_) {
        return MakeError("database connection is not open");
    }
    if (PQenterPipelineMode(conn_) == 0) {
        return ClientError("could not start pipelined statements");
    }
    return {};
}

Error Connection::QueuePipelined(std::string_view sql, const Params& params) {
    if (Error refused = RefuseNulBytes(params); refused.failed()) {
        return refused;
    }
    // After an error the server skips, and libpq fails unsent, every statement up to the next
    // Sync. One queued while that Sync is not yet queued would fail with the broken batch (and,
    // run again, fail again for as long as it is not sealed): the broken batch is sealed first.
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_ABORTED &&
        std::ranges::none_of(inFlight_, &Queued::sync)) {
        if (Error refused = SealPipelined(); refused.failed()) {
            return refused;
        }
    }
    const std::uint64_t key = prepare_ ? StatementKey(sql) : 0;
    const Sending how = ChooseSending(sql, params, key);
    if (!Issue(how, sql, params, key)) {
        Break();  // part of it may be queued: the results would no longer match
        return ClientError("could not send the statement");
    }
    Queued& queued = inFlight_.emplace_back();
    queued.key = key;
    if (how == Sending::PrepareAndRun) {
        queued.preparing = std::string(sql);
        preparing_.insert(key);
    }
    unsealed_ = true;
    return {};
}

// One pipelined wait's outcome, settled by whichever event comes first; every handler runs on
// the connection's one thread.
struct Connection::PipelinedWait {
    explicit PipelinedWait(const asio::any_io_executor& executor)
        : signal(executor, asio::steady_timer::time_point::max()) {}
    void Settle(Woke what) {
        if (!woke) {
            woke = what;
            signal.cancel();
        }
    }
    asio::steady_timer signal;  // never expires: settling cancels it
    std::optional<Woke> woke;
};

Error Connection::SealPipelined() {
    if (!unsealed_) {
        return {};
    }
    unsealed_ = false;
    if (PQpipelineSync(conn_) == 0) {
        Break();
        return ClientError("could not send the statement");
    }
    inFlight_.emplace_back().sync = true;
    // PQpipelineSync sends what the socket takes at once; the rest needs the socket's room.
    const int unsent = PQflush(conn_);
    if (unsent < 0) {
        Break();
        return ClientError("could not send the statement");
    }
    if (unsent > 0) {
        if (auto waiting = pipelinedWait_.lock()) {
            waiting->Settle(Woke::Output);
        }
    }
    return {};
}

void Connection::Break() {
    abandoned_ = true;
    // Cancelling the socket's waits settles nothing (the waits that lose a race end so too):
    // the reader's wait is ended here, or it would wait on a socket no one watches.
    if (auto waiting = pipelinedWait_.lock()) {
        waiting->Settle(Woke::Failed);
    }
    if (socket_) {
        boost::system::error_code ignored;
        static_cast<void>(socket_->cancel(ignored));
        ::shutdown(socket_->native_handle(), SHUT_RDWR);
    }
}

Result<std::optional<Connection::Finished>> Connection::NextPipelined() {
    // libpq ends each statement's results with a null, and a queue it has run dry with nulls
    // for good; a few in a row while results are still owed means the two queues disagree.
    int nulls = 0;
    while (!inFlight_.empty()) {
        if (PQisBusy(conn_) != 0) {
            return std::optional<Finished>{};
        }
        PGresult* next = PQgetResult(conn_);
        if (next == nullptr) {
            if (++nulls > 2) {
                Break();
                return MakeError("database results out of step with the statements sent");
            }
            continue;
        }
        nulls = 0;
        ResultPtr owned(next);
        const ExecStatusType status = PQresultStatus(next);
        Queued& head = inFlight_.front();
        if (head.sync != (status == PGRES_PIPELINE_SYNC)) {
            Break();
            return MakeError("database results out of step with the statements sent");
        }
        if (head.sync) {
            inFlight_.pop_front();
            return std::optional<Finished>(Finished{.outcome = ResultPtr{}, .batchEnd = true});
        }
        if (!head.preparing.empty()) {  // the prepare's answer, before the run's
            preparing_.erase(head.key);
            if (status == PGRES_COMMAND_OK) {
                prepared_.emplace(head.key, std::move(head.preparing));
            } else if (status == PGRES_PIPELINE_ABORTED) {
                head.prepareSkipped = true;
            } else {
                // The server skips the run; the text is prepared afresh next time.
                auto refused = Answered(std::move(owned));
                head.failed = refused ? MakeError("unexpected database result for a prepare")
                                      : refused.error();
            }
            head.preparing.clear();
            continue;
        }
        std::optional<Finished> finished;
        if (head.failed) {
            finished.emplace(Finished{std::move(*head.failed)});
        } else if (status == PGRES_PIPELINE_ABORTED || head.prepareSkipped) {
            finished.emplace(
                Finished{MakeError("statement skipped after an earlier failure"), true});
        } else {
            finished.emplace(Finished{Answered(std::move(owned))});
        }
        inFlight_.pop_front();
        return finished;
    }
    return std::optional<Finished>{};
}

asio::awaitable<Connection::Woke> Connection::WaitPipelinedEvent(
    bool sending, std::optional<std::chrono::steady_clock::time_point> until) {
    const auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<PipelinedWait>(executor);
    const auto settleOn = [wait](Woke what) {
        return [wait, what](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) {
                wait->Settle(ec ? Woke::Failed : what);
            }
        };
    };
    socket_->async_wait(asio::posix::stream_descriptor::wait_read, settleOn(Woke::Readable));
    if (sending) {
        socket_->async_wait(asio::posix::stream_descriptor::wait_write, settleOn(Woke::Writable));
    }
    std::optional<asio::steady_timer> deadline;
    if (until) {
        deadline.emplace(executor, *until);
        deadline->async_wait(settleOn(Woke::Deadline));
    }
    pipelinedWait_ = wait;
    co_await wait->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    pipelinedWait_.reset();
    // The waits that lost end with operation_aborted, which settles nothing.
    boost::system::error_code ignored;
    static_cast<void>(socket_->cancel(ignored));
    co_return wait->woke.value_or(Woke::Failed);
}

asio::awaitable<Result<bool>> Connection::AwaitPipelined(
    std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
        const int unsent = PQflush(conn_);
        if (unsent < 0) {
            abandoned_ = true;
            co_return ClientError("could not send to the database");
        }
        switch (co_await WaitPipelinedEvent(unsent > 0, until)) {
            case Woke::Readable:
                if (PQconsumeInput(conn_) == 0) {
                    abandoned_ = true;
                    co_return ClientError("could not read from the database");
                }
                co_return true;
            case Woke::Writable:
            case Woke::Output:
                continue;  // flush what is left, then wait again
            case Woke::Deadline:
                co_return false;
            case Woke::Failed:
                break;
        }
        abandoned_ = true;
        co_return MakeError("database socket failed while waiting for pipelined results");
    }
}

bool Connection::LeavePipeline() {
    if (!inFlight_.empty() || unsealed_ || PQexitPipelineMode(conn_) == 0) {
        abandoned_ = true;
        return false;
    }
    return true;
}

bool Connection::Reusable() const {
    return !abandoned_ && !closing_ && !InHotStandby(conn_) && PQstatus(conn_) == CONNECTION_OK &&
           PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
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
