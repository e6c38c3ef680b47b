#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/platform/async/offload.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/connection_string.hpp"
#include "internal/platform/pg/message_text.hpp"
#include "internal/platform/pg/socket_wait.hpp"

// Connection's opening: starting libpq's connection, polling it to the end under the connect
// time-out, and preparing the session.

namespace talvora::pg {
namespace asio = boost::asio;

namespace {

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

// Starting a connection reads files and may resolve names: the blocking executor's job.
// WORKAROUND(gcc-12): not a coroutine, and awaited through a named local, as GCC 12 destroys
// lambdas made inside a co_await expression of a coroutine twice.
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

asio::awaitable<Error> Connection::Connect(const async::CancelToken& cancel) {
    if (PQstatus(conn_) == CONNECTION_BAD) {
        co_return ClientError("could not start a database connection");
    }
    const auto timeout = ConnectTimeout(conn_);
    std::optional<SocketIdentity> attempt;  // the socket the deadline belongs to
    std::optional<std::chrono::steady_clock::time_point> deadline;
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
                socket.Get(),
                status == PGRES_POLLING_READING ? SocketWait::Read : SocketWait::Write, cancel,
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

}  // namespace talvora::pg
