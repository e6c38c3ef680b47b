#include "internal/platform/http/transport/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>

#include "internal/platform/http/log/server_logger.hpp"
#include "internal/platform/http/transport/connection.hpp"
#include "internal/platform/http/transport/heap.hpp"
#include "internal/platform/log/output.hpp"

namespace talvora::http {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kKeepAlivePeriodSeconds = 180;
// Enough for the pool to open a connection and for a pipe, with room to spare.
constexpr std::size_t kReservedDescriptors = 8;

void EnableKeepAlive(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int period = kKeepAlivePeriodSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// The port of ":port" or "host:port": decimal, or a TCP service name.
Result<std::uint16_t> ParsePort(std::string_view text) {
    if (text.empty()) {
        return std::uint16_t{0};
    }
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
            return MakeError("address " + std::string(text) + ": invalid port");
        }
        return static_cast<std::uint16_t>(value);
    }
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    const std::string name(text);
    if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        return MakeError("lookup tcp/" + name + ": unknown port");
    }
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

Result<tcp::endpoint> ResolveListenAddress(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return MakeError("address " + std::string(address) + ": missing port in address");
    }
    std::string_view host = address.substr(0, colon);
    auto port = ParsePort(address.substr(colon + 1));
    if (!port) {
        return port.error();
    }
    if (host.empty()) {
        return tcp::endpoint(tcp::v6(), *port);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
        return MakeError("address " + std::string(host) + ": not an IP address");
    }
    return tcp::endpoint(ip, *port);
}

// Runs the I/O context until it is stopped. A handler that throws (none should) costs its own
// connection, never the process.
void RunServing(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            Diagnostic(std::string("panic serving: ") + e.what());
        } catch (...) {
            Diagnostic("panic serving: unknown fault");
        }
    }
}

unsigned ThreadCount(unsigned requested) {
    return requested != 0 ? requested : std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

Listener::Listener(unsigned threads, Dispatcher& dispatcher)
    : dispatcher_(dispatcher),
      threads_(ThreadCount(threads)),
      ownIo_(std::make_unique<asio::io_context>(1)),
      io_(*ownIo_),
      acceptStrand_(asio::make_strand(io_)) {
    MakeLanes();
}

Listener::Listener(asio::io_context& io, unsigned threads, Dispatcher& dispatcher)
    : dispatcher_(dispatcher),
      threads_(ThreadCount(threads)),
      io_(io),
      acceptStrand_(asio::make_strand(io_)) {
    MakeLanes();
}

Listener::~Listener() {
    Stop();
}

Result<tcp::endpoint> Listener::Listen(std::string_view address) {
    dispatcher_.Freeze();
    auto endpoint = ResolveListenAddress(address);
    if (!endpoint) {
        return talvora::Wrap("listen tcp " + std::string(address) + ": ", endpoint.error());
    }
    tcp::acceptor acceptor(acceptStrand_);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (ec == asio::error::address_family_not_supported && endpoint->address().is_v6() &&
        endpoint->address().is_unspecified()) {
        *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());  // a host without IPv6
        acceptor.open(endpoint->protocol(), ec);
    }
    if (!ec && endpoint->address().is_v6()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(*endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return MakeError("listen tcp " + std::string(address) + ": " + ec.message());
    }
    const auto bound = acceptor.local_endpoint(ec);
    acceptor_.emplace(std::move(acceptor));
    // Made now, while descriptors are plentiful, and armed once: the sanitizer build checks the
    // dynamic type of the timer machinery the first time it is used, and that check needs free
    // descriptors (it probes memory through a pipe). Made first on the retry path, when
    // accepting has just failed for want of descriptors, the check fails and reports a type
    // mismatch that is not there.
    reserve_.emplace(kReservedDescriptors);
    retryTimer_.emplace(acceptStrand_);
    retryTimer_->expires_after(std::chrono::milliseconds(0));
    retryTimer_->async_wait([](boost::system::error_code) {});
    KeepLargeAllocationsReturnable();
    return bound;
}

// Accepts connections until the listener is closed. A failure to accept (out of descriptors,
// an aborted handshake) and any fault while setting a connection up are reported and accepting
// resumes after a pause that doubles up to a second: serving never ends for a passing error.
// Accepting happens only while the descriptor reserve is held, and running out of descriptors
// gives the reserve up, so clients never hold the process's last descriptors.
asio::awaitable<void> Listener::AcceptLoop() {
    using namespace std::chrono_literals;
    auto backoff = 0ms;
    for (;;) {
        std::string failure;
        try {
            if (Error shortage = reserve_->Refill(); shortage.failed()) {
                failure = shortage.message();
            } else {
                // Accepted on the listener's own context and then handed over: a pending accept
                // then holds nothing of another context, whatever order the contexts end in.
                // The socket takes the context's plain executor, not the listener's strand: a
                // connection staying on the first context needs no strand, and the pool knows
                // a call made there as one made on that context's thread.
                auto [ec, socket] =
                    co_await acceptor_->async_accept(io_, asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
                    !acceptor_->is_open()) {
                    co_return;  // the listener was closed
                }
                if (!ec) {
                    tcp::socket connection = MoveToLane(std::move(socket), NextLane());
                    EnableKeepAlive(connection);
                    auto executor = connection.get_executor();
                    asio::co_spawn(
                        executor, ServeConnection(std::move(connection), dispatcher_, connections_),
                        asio::detached);
                    backoff = 0ms;
                    continue;
                }
                failure = ec.message();
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                    reserve_->Release();
                }
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown fault";
        }
        backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
        Diagnostic("Accept error: " + failure + "; retrying in " + std::to_string(backoff.count()) +
                   "ms");
        // The timer was made before serving began: see Listen.
        retryTimer_->expires_after(backoff);
        auto [ec] = co_await retryTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            co_return;  // the server is stopping
        }
    }
}

void Listener::SpawnAcceptLoop() {
    asio::co_spawn(acceptStrand_, AcceptLoop(), [](const std::exception_ptr& fault) {
        if (!fault) {
            return;
        }
        // Nothing in the loop should get here; if something does, it is said, never silent.
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            Diagnostic(std::string("accept loop ended: ") + e.what());
        } catch (...) {
            Diagnostic("accept loop ended: unknown fault");
        }
    });
}

// The same connection, served by `target`; throws (and closes the descriptor) when the
// target cannot take it. A connection for the listener's own context stays as accepted: it was
// accepted with that context's plain executor, not the listener's strand.
tcp::socket Listener::MoveToLane(tcp::socket socket, asio::io_context& target) {
    if (&target == &io_) {
        return socket;
    }
    const tcp::endpoint local = socket.local_endpoint();
    const int descriptor = socket.release();
    tcp::socket moved(target);
    boost::system::error_code ec;
    moved.assign(local.protocol(), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        throw boost::system::system_error(ec, "hand a connection to its thread");
    }
    return moved;
}

asio::io_context& Listener::NextLane() {
    const std::size_t count = lanes_.size() + 1;
    const std::size_t index = nextLane_++ % count;
    return index == 0 ? io_ : *lanes_[index - 1];
}

void Listener::MakeLanes() {
    for (unsigned i = 1; i < threads_; ++i) {
        // One thread runs each context, so it may skip the locking a shared one needs.
        auto& lane = *lanes_.emplace_back(std::make_unique<asio::io_context>(1));
        laneWork_.emplace_back(lane.get_executor());
    }
}

void Listener::StartLanes() {
    for (auto& lane : lanes_) {
        lane->restart();
        workers_.emplace_back([&lane = *lane] { RunServing(lane); });
    }
}

std::vector<asio::io_context*> Listener::Lanes() const {
    std::vector<asio::io_context*> lanes{&io_};
    for (const auto& lane : lanes_) {
        lanes.push_back(lane.get());
    }
    return lanes;
}

void Listener::StopLanes() {
    io_.stop();
    for (auto& lane : lanes_) {
        lane->stop();
    }
}

Error Listener::Serve() {
    StartLanes();
    SpawnAcceptLoop();
    RunServing(io_);
    if (connections_->Draining()) {
        return {};
    }
    return MakeError("http: server stopped");
}

void Listener::ServeOnSharedContext() {
    SpawnAcceptLoop();
}

void Listener::BeginDrain() {
    asio::post(acceptStrand_, [this] {
        boost::system::error_code ignored;
        if (acceptor_) {
            acceptor_->close(ignored);
        }
        if (retryTimer_) {
            retryTimer_->cancel();
        }
    });
    connections_->Drain();
}

void Listener::Finish() {
    StopLanes();
}

void Listener::ServeInBackground() {
    StartLanes();
    SpawnAcceptLoop();
    workers_.emplace_back([this] { RunServing(io_); });
}

void Listener::Stop() {
    StopLanes();
    workers_.clear();  // joins
    // No thread of this server runs the context any more, so the listener and the timer can be
    // closed from here.
    boost::system::error_code ignored;
    if (acceptor_) {
        acceptor_->close(ignored);
    }
    if (retryTimer_) {
        retryTimer_->cancel();
    }
}

}  // namespace talvora::http
