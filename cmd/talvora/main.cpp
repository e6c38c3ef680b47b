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

// A closed output pipe must cost log lines, never the process; each connection holds a
// descriptor.
void PrepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFilesLimit();
}

talvora::config::Config ReadSettings() {
    auto cfg = talvora::config::Load();
    if (!cfg) {
        talvora::logging::Fatal("Failed to load configuration: " + cfg.error().message());
    }
    return std::move(*cfg);
}

// Null when the child cannot be started: hashing then stays in this process.
std::shared_ptr<talvora::security::HashingProcess> StartHashingChild(unsigned cores) {
    return talvora::security::HashingProcess::Start(
        {.program = "/proc/self/exe", .workers = cores});
}

std::shared_ptr<talvora::pg::Pool> OpenPool(const talvora::config::Config& cfg,
                                            boost::asio::io_context& io,
                                            boost::asio::thread_pool& databaseCalls) {
    auto db = talvora::database::NewPostgresConnection(cfg, io, databaseCalls.get_executor());
    if (!db) {
        talvora::logging::Fatal("Failed to connect to database: " + db.error().message());
    }
    return std::move(*db);
}

// The service's objects from the repositories to the handlers, and what the metrics read.
struct Application {
    std::shared_ptr<talvora::ops::Metrics> metrics;
    std::shared_ptr<talvora::security::BcryptHasher> bcrypt;
    std::shared_ptr<talvora::security::MeasuredHasher> hasher;
    std::shared_ptr<talvora::handlers::PatientHandler> patientHandler;
    std::shared_ptr<talvora::handlers::AppointmentHandler> appointmentHandler;
};

Application BuildApplication(const talvora::config::Config& cfg,
                             const std::shared_ptr<talvora::pg::Pool>& pool,
                             boost::asio::thread_pool& hashing,
                             std::shared_ptr<talvora::security::HashingProcess> hashingProcess,
                             unsigned cores) {
    using namespace talvora;
    const auto patientRepo = repositories::NewPatientRepository(pool);
    const auto appointmentRepo = repositories::NewAppointmentRepository(pool);

    const auto metrics = std::make_shared<ops::Metrics>();
    const auto bcrypt = security::NewBcryptHasher(
        hashing.get_executor(),
        {.process = std::move(hashingProcess), .queueLimit = security::HashingQueueLimit(cores)});
    const auto hasher = std::make_shared<security::MeasuredHasher>(bcrypt, metrics);
    const auto patientService = services::NewPatientService(patientRepo, hasher);
    const auto authService =
        services::NewAuthService(patientRepo, cfg.JWT.Secret, hasher, cfg.Login.MaxFailures);
    const auto appointmentService = services::NewAppointmentService(appointmentRepo);

    return {.metrics = metrics,
            .bcrypt = bcrypt,
            .hasher = hasher,
            .patientHandler =
                handlers::NewPatientHandler(patientService, authService, cfg.Login.TrustedProxies),
            .appointmentHandler = handlers::NewAppointmentHandler(appointmentService)};
}

// The public server's service-wide layers, error answers and routes.
void BuildRoutes(talvora::http::Server& e, const talvora::config::Config& cfg,
                 const std::shared_ptr<talvora::pg::Pool>& pool, const Application& app) {
    using namespace talvora;
    // Each I/O thread gets database connections of its own: a statement then never wakes
    // another thread on its way out or back.
    pool->SpreadOver(e.Listening().Lanes());
    http::Dispatcher& routing = e.Routing();
    // Outermost, so that it sees the status the request log line shows; it sends nothing.
    routing.Use(ops::ObserveRequests(app.metrics));
    routing.Use(http::RequestLogger());
    routing.Use(http::Recover());
    routing.Use(http::Cors());
    routing.SetErrorHandler(middleware::ErrorHandler);
    routes::InitRoutes(e, app.patientHandler, app.appointmentHandler, cfg.JWT.Secret);
}

// Where the metrics read the gauges they show at each scrape.
void ConnectMetrics(const Application& app, talvora::http::Server& e,
                    const std::shared_ptr<talvora::pg::Pool>& pool) {
    using namespace talvora;
    app.metrics->SetSources({
        .openClientConnections = [&e] { return e.Listening().Connections().Open(); },
        .requestsInFlight = [&e] { return e.Listening().Connections().InFlight(); },
        .pool =
            [pool] {
                const auto stats = pool->Stats();
                return ops::PoolStatistics{.open = stats.open,
                                           .inUse = stats.open - std::min(stats.open, stats.idle),
                                           .idle = stats.idle,
                                           .waiters = stats.waiters,
                                           .errors = stats.errors,
                                           .cancellations = stats.cancellations};
            },
        .passwordHashQueue = [hasher = app.hasher] { return hasher->Pending(); },
        .hashing =
            [bcrypt = app.bcrypt] {
                const auto stats = bcrypt->Stats();
                return ops::HashingStatistics{.queueLimit = stats.queueLimit,
                                              .refused = stats.refused,
                                              .childrenStarted = stats.childrenStarted};
            },
    });
}

// With ADMIN_PORT set: the operations routes, served on the I/O context of the first thread.
void StartOpsListener(talvora::http::Server& opsServer, const talvora::config::OpsConfig& ops,
                      const std::shared_ptr<talvora::pg::Pool>& pool,
                      const std::shared_ptr<talvora::ops::Metrics>& metrics,
                      const std::shared_ptr<std::atomic<bool>>& stopping) {
    using namespace talvora;
    if (ops.Port.empty()) {
        return;
    }
    routes::InitOpsRoutes(
        opsServer, {.metrics = metrics,
                    .probeDatabase =
                        [pool](async::CancelToken cancel) { return pool->Ping(std::move(cancel)); },
                    .stopping = stopping});
    const std::string address = OpsListenAddress(ops);
    const auto bound = opsServer.Listening().Listen(address);
    if (!bound) {
        logging::Fatal("Failed to start operations listener: " + bound.error().message());
    }
    opsServer.Listening().ServeOnSharedContext();
    logging::Print("Operations listener on " + EndpointText(*bound));
}

// With SHUTDOWN_GRACE set: SIGTERM and SIGINT drain the public server.
void ArmGracefulStop(std::optional<talvora::ops::GracefulStop>& gracefulStop,
                     boost::asio::io_context& io, talvora::http::Server& e,
                     const talvora::config::Config& cfg,
                     const std::shared_ptr<talvora::pg::Pool>& pool,
                     const std::shared_ptr<std::atomic<bool>>& stopping) {
    if (!cfg.Ops.ShutdownGrace) {
        return;
    }
    // A pooled connection still lent out when the requests are done is one lingering after
    // its last read; it goes back within milliseconds and is then closed with the idle ones.
    gracefulStop.emplace(
        io, e.Listening(), *cfg.Ops.ShutdownGrace, [stopping] { *stopping = true; },
        [pool] {
            const auto stats = pool->Stats();
            return stats.open == stats.idle;
        });
}

// Serves on this thread until a graceful stop ends serving, then ends the process.
[[noreturn]] void ServeUntilStopped(talvora::http::Server& e, const talvora::config::Config& cfg,
                                    const std::shared_ptr<talvora::pg::Pool>& pool,
                                    const std::optional<talvora::ops::GracefulStop>& gracefulStop) {
    using namespace talvora;
    logging::Print("Server starting on port " + cfg.Server.Port);
    const Error failure = e.Start(":" + cfg.Server.Port);
    if (failure.failed() || !gracefulStop) {
        logging::Fatal("Failed to start server: " + failure.message());
    }
    pool->CloseIdle();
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

}  // namespace

int main(int argc, char** argv) {
    using namespace talvora;
    // The hashing child is this binary, executed with an empty environment: it reads no setting.
    if (argc > 1 && argv[1] == security::kHashingChildArgument) {
        return security::RunHashingChild(argc, argv);
    }
    PrepareProcess();
    const config::Config cfg = ReadSettings();

    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    auto hashingProcess = StartHashingChild(cores);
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
    const auto pool = OpenPool(cfg, io, databaseCalls);
    const Application app = BuildApplication(cfg, pool, hashing, std::move(hashingProcess), cores);

    http::Server e(io, cores);
    BuildRoutes(e, cfg, pool, app);
    ConnectMetrics(app, e, pool);

    const auto stopping = std::make_shared<std::atomic<bool>>(false);
    http::Server opsServer(io, 1);
    StartOpsListener(opsServer, cfg.Ops, pool, app.metrics, stopping);
    std::optional<ops::GracefulStop> gracefulStop;
    ArmGracefulStop(gracefulStop, io, e, cfg, pool, stopping);

    ServeUntilStopped(e, cfg, pool, gracefulStop);
}
