// Start-up and wiring: the only place the service's long-lived objects are created.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "internal/application/services/appointment_service.hpp"
#include "internal/application/services/auth_service.hpp"
#include "internal/application/services/patient_service.hpp"
#include "internal/config/config.hpp"
#include "internal/infrastructure/database/postgres.hpp"
#include "internal/infrastructure/repositories/appointment_repository_impl.hpp"
#include "internal/infrastructure/repositories/patient_repository_impl.hpp"
#include "internal/infrastructure/security/bcrypt_hasher.hpp"
#include "internal/infrastructure/security/hashing_child.hpp"
#include "internal/infrastructure/security/measured_hasher.hpp"
#include "internal/interfaces/handlers/appointment_handler.hpp"
#include "internal/interfaces/handlers/patient_handler.hpp"
#include "internal/interfaces/middleware/error_middleware.hpp"
#include "internal/interfaces/routes/ops_routes.hpp"
#include "internal/interfaces/routes/routes.hpp"
#include "internal/platform/http/log/request_logger.hpp"
#include "internal/platform/http/routing/cors.hpp"
#include "internal/platform/http/routing/recover.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/output.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/platform/ops/graceful_stop.hpp"
#include "internal/platform/ops/metrics.hpp"
#include "internal/platform/ops/observe_requests.hpp"
#include "internal/platform/time/duration_text.hpp"

namespace {

// Each connection holds a descriptor; the soft limit is often far below what the system allows.
void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// "host:port" for the listener, with brackets around an IPv6 host.
std::string OpsListenAddress(const talvora::config::OpsConfig& ops) {
    const bool v6 = ops.Address.find(':') != std::string::npos;
    return (v6 ? "[" + ops.Address + "]" : ops.Address) + ":" + ops.Port;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvora;
    // The hashing child is this binary, executed with an empty environment: it reads no setting.
    if (argc > 1 && argv[1] == security::kHashingChildArgument) {
        return security::RunHashingChild(argc, argv);
    }
    // A closed output pipe must cost log lines, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFilesLimit();

    auto cfg = config::Load();
    if (!cfg) {
        logging::Fatal("Failed to load configuration: " + cfg.error().message());
    }

    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    // Without it, hashing stays in this process.
    auto hashingProcess =
        security::HashingProcess::Start({.program = "/proc/self/exe", .workers = cores});
    // Run by one thread (the one that starts the public server), which may therefore skip the
    // locking a context shared by threads needs; the public server makes one more context per
    // further core for its connections.
    boost::asio::io_context io(1);
    // Two pools keep what may block off the I/O threads and apart from each other: libpq's
    // connection steps and cancel requests (which wait on the network, a silent server can hold
    // one for minutes) never queue behind password hashing, nor hashing behind them. Cancel
    // requests take one database thread at most, so connecting always has another.
    boost::asio::thread_pool databaseCalls(std::max(4U, cores));
    // One thread per job the hashing child takes at once: each waits for its job's answer.
    boost::asio::thread_pool hashing(hashingProcess ? hashingProcess->JobsAtOnce() : cores);

    auto db = database::NewPostgresConnection(*cfg, io, databaseCalls.get_executor());
    if (!db) {
        logging::Fatal("Failed to connect to database: " + db.error().message());
    }

    const auto patientRepo = repositories::NewPatientRepository(*db);
    const auto appointmentRepo = repositories::NewAppointmentRepository(*db);

    const auto metrics = std::make_shared<ops::Metrics>();
    const auto bcrypt = security::NewBcryptHasher(
        hashing.get_executor(),
        {.process = std::move(hashingProcess), .queueLimit = security::HashingQueueLimit(cores)});
    const auto hasher = std::make_shared<security::MeasuredHasher>(bcrypt, metrics);
    const auto patientService = services::NewPatientService(patientRepo, hasher);
    const auto authService =
        services::NewAuthService(patientRepo, cfg->JWT.Secret, hasher, cfg->Login.MaxFailures);
    const auto appointmentService = services::NewAppointmentService(appointmentRepo);

    const auto patientHandler =
        handlers::NewPatientHandler(patientService, authService, cfg->Login.TrustedProxies);
    const auto appointmentHandler = handlers::NewAppointmentHandler(appointmentService);

    http::Server e(io, cores);
    // Each I/O thread gets database connections of its own: a statement then never wakes
    // another thread on its way out or back.
    (*db)->SpreadOver(e.Lanes());
    // Outermost, so that it sees the status the request log line shows; it sends nothing.
    e.Use(ops::ObserveRequests(metrics));
    e.Use(http::RequestLogger());
    e.Use(http::Recover());
    e.Use(http::Cors());
    e.SetErrorHandler(middleware::ErrorHandler);
    routes::InitRoutes(e, patientHandler, appointmentHandler, cfg->JWT.Secret);

    metrics->SetSources({
        .openClientConnections = [&e] { return e.Connections().Open(); },
        .requestsInFlight = [&e] { return e.Connections().InFlight(); },
        .pool =
            [pool = *db] {
                const auto stats = pool->Stats();
                return ops::PoolStatistics{.open = stats.open,
                                           .inUse = stats.open - std::min(stats.open, stats.idle),
                                           .idle = stats.idle,
                                           .waiters = stats.waiters,
                                           .errors = stats.errors,
                                           .cancellations = stats.cancellations};
            },
        .passwordHashQueue = [hasher] { return hasher->Pending(); },
        .hashing =
            [bcrypt] {
                const auto stats = bcrypt->Stats();
                return ops::HashingStatistics{.queueLimit = stats.queueLimit,
                                              .refused = stats.refused,
                                              .childrenStarted = stats.childrenStarted};
            },
    });
    const auto stopping = std::make_shared<std::atomic<bool>>(false);
    http::Server opsServer(io, 1);
    if (!cfg->Ops.Port.empty()) {
        routes::InitOpsRoutes(opsServer, {.metrics = metrics,
                                          .probeDatabase =
                                              [pool = *db](async::CancelToken cancel) {
                                                  return pool->Ping(std::move(cancel));
                                              },
                                          .stopping = stopping});
        const std::string address = OpsListenAddress(cfg->Ops);
        const auto bound = opsServer.Listen(address);
        if (!bound) {
            logging::Fatal("Failed to start operations listener: " + bound.error().message());
        }
        opsServer.ServeOnSharedContext();
        logging::Print("Operations listener on " + EndpointText(*bound));
    }
    std::optional<ops::GracefulStop> gracefulStop;
    if (cfg->Ops.ShutdownGrace) {
        // A pooled connection still lent out when the requests are done is one lingering after
        // its last read; it goes back within milliseconds and is then closed with the idle ones.
        gracefulStop.emplace(
            io, e, *cfg->Ops.ShutdownGrace, [stopping] { *stopping = true; },
            [pool = *db] {
                const auto stats = pool->Stats();
                return stats.open == stats.idle;
            });
    }

    logging::Print("Server starting on port " + cfg->Server.Port);
    const Error failure = e.Start(":" + cfg->Server.Port);
    if (failure.failed() || !gracefulStop) {
        logging::Fatal("Failed to start server: " + failure.message());
    }
    (*db)->CloseIdle();
    const std::size_t unfinished = gracefulStop->Unfinished();
    if (unfinished == 0) {
        logging::Print("Server stopped gracefully");
    } else {
        logging::Print("Server stopped after the grace of " +
                       datetime::DurationText(gracefulStop->Grace()) + " with " +
                       std::to_string(unfinished) + " requests unfinished");
    }
    // Ends here, without unwinding: the pool's idle connections are closed above; what a request
    // cut off by the grace still holds is left to the kernel, which closes every socket. The
    // request log's queue is written first.
    logging::FlushStdout();
    std::_Exit(0);
}
