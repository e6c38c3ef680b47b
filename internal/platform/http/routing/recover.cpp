/*
 * Turns an exception that escapes the wrapped handler into a server log line and an answer through
 * the context's error reporting. Recover builds the wrapper; its catch clauses reduce each kind of
 * exception to one Error, which the shared code after them logs and reports.
 */
#include "internal/platform/http/routing/recover.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "internal/platform/http/log/server_logger.hpp"
#include "internal/platform/http/routing/dispatcher.hpp"

namespace talvora::http {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kStackLimit = 4096;

}  // namespace

std::string StackDump(std::size_t limit) {
    std::ostringstream out;
    out << boost::stacktrace::stacktrace();
    std::string dump = std::move(out).str();
    if (dump.size() > limit) {
        dump.resize(limit);
    }
    return dump;
}

Layer Recover() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](Context& c) -> asio::awaitable<Error> {
            // Carries the fault out of the catch clauses, because C++ does not allow co_await
            // inside a handler.
            Error fault;
            try {
                co_return co_await next(c);
            } catch (const AbortConnection&) {
                // This clause must stay ahead of the std::exception one: AbortConnection derives
                // from it and would otherwise be answered.
                throw;
            } catch (const ErrorFault& f) {
                fault = f.error();
            } catch (const std::exception& e) {
                fault = MakeError(e.what());
            } catch (...) {
                fault = MakeError("unknown fault");
            }
            // Only the catching thread's stack can be walked; a coroutine's callers are gone.
            ServerLog("[PANIC RECOVER] " + fault.message() + " " + StackDump(kStackLimit) + "\n");
            co_await c.ReportError(fault);
            // The fault has been reported by now, so the layers above see success.
            co_return Error{};
        };
    };
}

}  // namespace talvora::http
