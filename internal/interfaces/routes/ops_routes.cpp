/*
 * Serves the liveness, readiness and metrics endpoints. Readiness starts a database probe as a
 * separate coroutine and waits on a timer that the probe cancels when it finishes, so whichever
 * comes first decides the answer. Probe and waiter share one state object, and the route handlers
 * share one immutable copy of the dependencies.
 */
#include "internal/interfaces/routes/ops_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/http/routing/recover.hpp"

namespace talvora::routes {
namespace asio = boost::asio;

namespace {

// The timeout text in ProbeDatabase spells this value out as "1s", so the two must change
// together.
constexpr auto kProbeTimeout = std::chrono::seconds(1);

// Enough of a driver's message to say what failed, on one line.
std::string OneLine(std::string_view text) {
    constexpr std::size_t kMostChars = 200;
    std::string line;
    for (const char c : text) {
        // Checked before each append, so the result never exceeds 200 bytes however long the
        // message is.
        if (line.size() >= kMostChars) {
            break;
        }
        const bool blank = c == '\n' || c == '\r' || c == '\t';
        // A line break or tab is dropped at the start or after a space, so a run of them leaves
        // one space: "a\r\n\tb" becomes "a b".
        if (blank && (line.empty() || line.back() == ' ')) {
            continue;
        }
        line += blank ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// The body is only a view held across the write, so the caller must keep its text alive until this
// is awaited to the end. Callers await it in the same expression, which also covers a temporary
// string.
asio::awaitable<Error> Answer(http::Context& c, int status, std::string_view body,
                              std::string_view contentType = "text/plain; charset=utf-8") {
    c.SetHeader("Content-Type", contentType);
    co_return co_await c.Write(status, body);
}

// The probe's outcome, shared by the probe and the request waiting for it: the probe runs on
// its own so that an answer is given after a second even if the database never replies.
struct ProbeState {
    explicit ProbeState(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    std::optional<Error> outcome;
    async::CancelSource cancel;
};

// Empty when the database answered in time, else why not.
asio::awaitable<std::string> ProbeDatabase(const OpsDependencies& deps) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared ownership is needed because the probe can outlast this function: after a timeout it
    // still writes its outcome here.
    auto state = std::make_shared<ProbeState>(executor);
    state->wake.expires_after(kProbeTimeout);
    asio::co_spawn(
        executor,
        [state, probe = deps.probeDatabase]() -> asio::awaitable<void> {
            Error result = co_await probe(state->cancel.Token());
            // The outcome is stored before the timer is cancelled, since the woken waiter reads it
            // to tell an answer from a timeout.
            state->outcome = std::move(result);
            state->wake.cancel();
        },
        [state](const std::exception_ptr& fault) {
            // An exception from the probe ends up here; without this branch the waiter would sit
            // out the full second and report a timeout.
            if (fault) {
                state->outcome = MakeError("probe failed");
                state->wake.cancel();
            }
        });
    boost::system::error_code ignored;
    // The wait ends by expiry or by cancellation, and the error code is ignored because the
    // outcome alone decides what happened.
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!state->outcome) {
        // Asks the abandoned probe to stop, so that it doesn't go on using the database for a
        // request already answered.
        state->cancel.Cancel();
        co_return "database: no answer within 1s";
    }
    if ((*state->outcome).failed()) {
        // The prefix keeps the result non-empty even if the error has no message, as an empty
        // string means success.
        co_return "database: " + OneLine(state->outcome->message());
    }
    co_return std::string{};
}

}  // namespace

void InitOpsRoutes(http::Server& server, OpsDependencies dependencies) {
    auto deps = std::make_shared<const OpsDependencies>(std::move(dependencies));
    http::Dispatcher& routing = server.Routing();
    routing.Use(http::Recover());
    routing.Add("GET", "/livez", [](http::Context& c) -> asio::awaitable<Error> {
        co_return co_await Answer(c, 200, "ok\n");
    });
    routing.Add("GET", "/readyz", [deps](http::Context& c) -> asio::awaitable<Error> {
        // The pointer may be null, which counts as not stopping. Testing this first spares the
        // database a probe during shutdown.
        if (deps->stopping && deps->stopping->load()) {
            co_return co_await Answer(c, 503, "not ready: stopping\n");
        }
        const std::string failure = co_await ProbeDatabase(*deps);
        if (!failure.empty()) {
            co_return co_await Answer(c, 503, "not ready: " + failure + "\n");
        }
        co_return co_await Answer(c, 200, "ok\n");
    });
    routing.Add("GET", "/metrics", [deps](http::Context& c) -> asio::awaitable<Error> {
        // Unlike stopping, metrics is used without a check and must be set. The rendered text
        // stays in this coroutine's frame while Answer writes it.
        const std::string body = deps->metrics->Render();
        co_return co_await Answer(c, 200, body, "text/plain; version=0.0.4; charset=utf-8");
    });
}

}  // namespace talvora::routes
