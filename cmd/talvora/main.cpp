// Start-up and wiring: the only place the service's long-lived objects are created.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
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
#include "internal/interfaces/handlers/appointment_handler.hpp"
#include "internal/interfaces/handlers/patient_handler.hpp"
#include "internal/interfaces/middleware/error_middleware.hpp"
#include "internal/interfaces/routes/routes.hpp"
#include "internal/platform/http/cors.hpp"
#include "internal/platform/http/recover.hpp"
#include "internal/platform/http/request_logger.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/standard_logger.hpp"

namespace {

// Each connection holds a descriptor; the soft limit is often far below what the system allows.
void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main() {
    using namespace talvora;
    // A closed output pipe must cost log lines, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFilesLimit();

    auto cfg = config::Load();
    if (!cfg) {
        log::Fatal("Failed to load configuration: " + cfg.error().message());
    }

    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    boost::asio::io_context io(static_cast<int>(cores));
    // Two pools keep what may block off the I/O threads and apart from each other: libpq's
    // connection steps and cancel requests (which wait on the network, a silent server can hold
    // one for minutes) never queue behind password hashing, nor hashing behind them. Cancel
    // requests take one database thread at most, so connecting always has another.
    boost::asio::thread_pool databaseCalls(std::max(4U, cores));
    boost::asio::thread_pool hashing(cores);

    auto db = database::NewPostgresConnection(*cfg, io, databaseCalls.get_executor());
    if (!db) {
        log::Fatal("Failed to connect to database: " + db.error().message());
    }

    const auto patientRepo = repositories::NewPatientRepository(*db);
    const auto appointmentRepo = repositories::NewAppointmentRepository(*db);

    const auto hasher = security::NewBcryptHasher(hashing.get_executor());
    const auto patientService = services::NewPatientService(patientRepo, hasher);
    const auto authService =
        services::NewAuthService(patientRepo, cfg->JWT.Secret, hasher, cfg->Login.MaxFailures);
    const auto appointmentService = services::NewAppointmentService(appointmentRepo);

    const auto patientHandler = handlers::NewPatientHandler(patientService, authService);
    const auto appointmentHandler = handlers::NewAppointmentHandler(appointmentService);

    http::Server e(io, cores);
    e.Use(http::RequestLogger());
    e.Use(http::Recover());
    e.Use(http::Cors());
    e.SetErrorHandler(middleware::ErrorHandler);
    routes::InitRoutes(e, patientHandler, appointmentHandler, cfg->JWT.Secret);

    log::Print("Server starting on port " + cfg->Server.Port);
    const Error failure = e.Start(":" + cfg->Server.Port);
    log::Fatal("Failed to start server: " + failure.message());
}
