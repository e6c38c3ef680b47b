/*
 * Starts the HTTP server. The constructors give the listener the server's routing, and Start
 * prints a banner, binds the address, prints what was bound and then hands over to the listener's
 * Serve.
 */
#include "internal/platform/http/server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "internal/platform/http/log/server_logger.hpp"
#include "internal/platform/log/output.hpp"

namespace talvora::http {
namespace {

bool StdoutTakesColour() {
    const char* term = std::getenv("TERM");
    // TERM may be unset, so the null test must come before the string_view is built from it.
    return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

}  // namespace

Server::Server(unsigned threads) : listener_(threads, routing_) {}

Server::Server(boost::asio::io_context& io, unsigned threads) : listener_(io, threads, routing_) {}

Error Server::Start(std::string_view address) {
    std::string banner = std::string(kLayerName) + " v" + std::string(kLayerVersion) +
                         "\nTalvora's HTTP/1.1 layer: routing, layers, JSON answers\n";
    static_cast<void>(logging::WriteStdout(banner));
    auto bound = listener_.Listen(address);
    if (!bound) {
        return bound.error();
    }
    // Shows what Listen returned, not the argument; when binding fails, only the banner has been
    // printed.
    std::string shown = (std::ostringstream() << *bound).str();
    if (StdoutTakesColour()) {
        shown = "\x1b[32m" + shown + "\x1b[0m";
    }
    static_cast<void>(logging::WriteStdout("\xE2\x87\xA8 http server started on " + shown + "\n"));
    return listener_.Serve();
}

}  // namespace talvora::http
