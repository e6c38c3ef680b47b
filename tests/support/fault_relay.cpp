/*
 * Relays TCP connections from a loopback port to a PostgreSQL server and disturbs them on demand.
 * AcceptLoop wraps each accepted socket in a Link, Serve connects it upstream, and two Pump
 * coroutines then carry the bytes, one per direction, consulting the current fault for each chunk.
 * One thread runs the event loop and does the socket work, so Set and the destructor post to it
 * instead of touching sockets themselves. The list of links is shared with callers' threads and is
 * guarded by lock_.
 */
#include "support/fault_relay.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace talvora::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Follows the server's messages (a type byte, then a 32-bit length that counts itself) across
// chunks, to find where a result is under way.
class ResultFinder {
  public:
    // Consumes `size` bytes; with `cut`, the offset at which to cut them: three bytes past the
    // end of a row description, or the chunk's end.
    std::optional<std::size_t> Scan(const unsigned char* data, std::size_t size, bool cut) {
        // Position survives between calls: bodyLeft_ counts body bytes still to skip, and
        // headerHave_ the header bytes gathered so far. A message split anywhere across reads is
        // therefore still followed.
        std::size_t i = 0;
        while (i < size) {
            if (bodyLeft_ > 0) {
                const std::size_t take = std::min(bodyLeft_, size - i);
                i += take;
                bodyLeft_ -= take;
            } else {
                header_[headerHave_++] = data[i++];
                if (headerHave_ < header_.size()) {
                    continue;
                }
                headerHave_ = 0;
                type_ = header_[0];
                const std::uint32_t length = (std::uint32_t{header_[1]} << 24U) |
                                             (std::uint32_t{header_[2]} << 16U) |
                                             (std::uint32_t{header_[3]} << 8U) | header_[4];
                // The length counts its own four bytes, so a length of 30 leaves 26 to skip. A
                // value below 4 counts as an empty body, since the unsigned subtraction would
                // otherwise wrap.
                bodyLeft_ = length >= 4 ? length - 4 : 0;
            }
            // True only at the moment a row description ends. If it ends at offset 31 of a
            // 100-byte chunk the cut is at 34, inside the next message's five-byte header; if the
            // chunk is 31 bytes long, the cut is at 31.
            if (cut && bodyLeft_ == 0 && headerHave_ == 0 && type_ == 'T') {
                return std::min(i + 3, size);
            }
        }
        return std::nullopt;
    }

  private:
    std::array<unsigned char, 5> header_{};
    std::size_t headerHave_ = 0;
    std::size_t bodyLeft_ = 0;
    unsigned char type_ = 0;
};

// What a relay direction is doing, for a failure message.
enum class PumpState { NotStarted, Reading, Holding, Writing, Done };

std::string_view Name(PumpState state) {
    switch (state) {
        case PumpState::NotStarted:
            return "not started";
        case PumpState::Reading:
            return "reading";
        case PumpState::Holding:
            return "holding";
        case PumpState::Writing:
            return "writing";
        case PumpState::Done:
            return "done";
    }
    return "?";
}

void CloseSocket(tcp::socket& socket, bool reset) {
    boost::system::error_code ec;
    if (reset && socket.is_open()) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end, and
        // discards unsent data.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
    }
    socket.close(ec);
}

}  // namespace

// One relayed connection. The coroutines serving it own it through shared pointers while links_
// only watches it, so it counts as open until the last of them lets go. Counters and pump states
// are atomic because Describe reads them from the caller's thread.
struct FaultRelay::Link {
    Link(tcp::socket accepted, asio::io_context& io) : client(std::move(accepted)), upstream(io) {}

    // Closes both sides once; the first call decides between reset and orderly end. Operations
    // pending on the sockets then complete with an error, and `closed` tells the coroutines to
    // stop.
    void Close(bool reset) {
        if (closed) {
            return;
        }
        closed = true;
        CloseSocket(client, reset);
        CloseSocket(upstream, reset);
    }

    tcp::socket client;
    tcp::socket upstream;
    bool closed = false;  // touched on the relay's thread only
    std::atomic<std::uint64_t> toServer{0};
    std::atomic<std::uint64_t> toClient{0};
    std::atomic<PumpState> clientPump{PumpState::NotStarted};
    std::atomic<PumpState> serverPump{PumpState::NotStarted};
};

// Port 0 lets the system choose a free port; port_ keeps the choice so that Listen can bind the
// same one again.
FaultRelay::FaultRelay(const std::string& upstreamHost, std::uint16_t upstreamPort)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      upstream_(asio::ip::make_address(upstreamHost), upstreamPort),
      port_(acceptor_.local_endpoint().port()) {
    // Spawned before the thread starts, so run() finds work waiting instead of returning at once.
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FaultRelay::~FaultRelay() {
    // Set before the sockets close, so that holding pumps give up and Listen no longer reopens the
    // acceptor. The join then waits for the loop to finish before the members it uses are
    // destroyed.
    stopping_ = true;
    asio::post(io_, [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
        CloseAll(true);
    });
    thread_.join();
}

void FaultRelay::Set(LinkFault fault, std::chrono::milliseconds delay) {
    // The delay is stored first, so a pump that picks up the Delay fault finds its new amount in
    // place.
    delayMs_ = delay.count();
    fault_ = fault;
    // Done before returning, so the fault holds for whatever the test does next.
    std::promise<void> applied;
    asio::post(io_, [this, fault, &applied] {
        Listen(fault != LinkFault::Refuse);
        if (fault == LinkFault::Reset) {
            CloseAll(true);
        }
        applied.set_value();
    });
    // The wait also keeps `applied` alive for the posted lambda. Calling Set from the relay's own
    // thread would block forever, as the lambda could not run.
    applied.get_future().wait();
}

void FaultRelay::Listen(bool on) {
    // Without the check for an unchanged state, a second AcceptLoop would start on the same
    // acceptor.
    if (on == acceptor_.is_open() || stopping_) {
        return;
    }
    boost::system::error_code ec;
    if (!on) {
        acceptor_.close(ec);
        return;
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
    acceptor_.open(endpoint.protocol(), ec);
    // Lets the bind succeed while earlier connections on this port are still in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor_.close(ec);  // connections are refused, and the test fails on that
        return;
    }
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
}

std::string FaultRelay::Describe() const {
    const std::scoped_lock guard(lock_);
    std::string text;
    for (const auto& weak : links_) {
        if (const auto link = weak.lock()) {
            text += "[to server " + std::to_string(link->toServer.load()) + " B, " +
                    std::string(Name(link->clientPump.load())) + "; to client " +
                    std::to_string(link->toClient.load()) + " B, " +
                    std::string(Name(link->serverPump.load())) + "]";
        }
    }
    return text;
}

std::size_t FaultRelay::Open() const {
    const std::scoped_lock guard(lock_);
    return static_cast<std::size_t>(std::count_if(
        links_.begin(), links_.end(), [](const auto& weak) { return !weak.expired(); }));
}

void FaultRelay::CloseAll(bool reset) {
    // Strong references are gathered under the lock and closed after it is released; they keep
    // each link alive meanwhile.
    std::vector<std::shared_ptr<Link>> links;
    {
        const std::scoped_lock guard(lock_);
        for (const auto& weak : links_) {
            if (auto link = weak.lock()) {
                links.push_back(std::move(link));
            }
        }
    }
    for (const auto& link : links) {
        link->Close(reset);
    }
}

asio::awaitable<void> FaultRelay::AcceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        // Closing the acceptor aborts the pending accept, which ends this loop; Listen spawns
        // another when it reopens the port.
        if (stopping_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            co_return;
        }
        if (ec) {
            continue;
        }
        ++accepted_;
        auto link = std::make_shared<Link>(std::move(socket), io_);
        {
            const std::scoped_lock guard(lock_);
            std::erase_if(links_, [](const auto& weak) { return weak.expired(); });
            links_.push_back(link);
        }
        asio::co_spawn(io_, Serve(std::move(link)), asio::detached);
    }
}

// Polls every 5 ms until the silence is lifted, and gives false if the link closed or the relay is
// stopping. The caller must keep the link alive meanwhile, as only a reference is taken.
asio::awaitable<bool> FaultRelay::HoldWhileSilent(const Link& link) {
    asio::steady_timer timer(io_);
    while (fault_ == LinkFault::Silence && !link.closed && !stopping_) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !link.closed && !stopping_;
}

asio::awaitable<void> FaultRelay::Serve(std::shared_ptr<Link> link) {
    // Under Reset a new client does get connected and is then cut off, whereas under Refuse
    // nothing is listening.
    if (fault_ == LinkFault::Reset) {
        link->Close(true);
        co_return;
    }
    // A silenced link answers nothing, not even by reaching the server.
    if (!co_await HoldWhileSilent(*link)) {
        co_return;
    }
    auto [ec] =
        co_await link->upstream.async_connect(upstream_, asio::as_tuple(asio::use_awaitable));
    if (ec || link->closed) {
        link->Close(true);
        co_return;
    }
    asio::co_spawn(io_, Pump(link, false), asio::detached);
    asio::co_spawn(io_, Pump(link, true), asio::detached);
}

asio::awaitable<void> FaultRelay::Pump(std::shared_ptr<Link> link, bool fromServer) {
    tcp::socket& from = fromServer ? link->upstream : link->client;
    tcp::socket& to = fromServer ? link->client : link->upstream;
    std::array<unsigned char, 16384> buffer{};
    ResultFinder results;
    asio::steady_timer timer(io_);
    std::atomic<PumpState>& state = fromServer ? link->serverPump : link->clientPump;
    std::atomic<std::uint64_t>& carried = fromServer ? link->toClient : link->toServer;
    for (;;) {
        state = PumpState::Reading;
        auto [readError, size] = co_await from.async_read_some(asio::buffer(buffer),
                                                               asio::as_tuple(asio::use_awaitable));
        // There are no half-open links: an end from one side closes both, and a chunk the other
        // pump is still holding is dropped.
        if (readError || link->closed) {
            // Pass an end or a reset on as it came.
            link->Close(readError && readError != asio::error::eof);
            state = PumpState::Done;
            co_return;
        }
        state = PumpState::Holding;
        if (!co_await HoldWhileSilent(*link)) {
            state = PumpState::Done;
            co_return;
        }
        // Read once, so a fault set during the delay applies from the next chunk. Reset is the
        // exception: it closes the link, which the check after the delay notices.
        const LinkFault fault = fault_;
        if (fault == LinkFault::Delay) {
            timer.expires_after(std::chrono::milliseconds(delayMs_.load()));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (fault == LinkFault::Reset || link->closed) {
            link->Close(true);
            co_return;
        }
        std::size_t forward = size;
        bool cut = false;
        if (fromServer) {
            // The scan runs whatever the fault, to stay aligned with message boundaries in case
            // Cut is set midway through a connection.
            if (const auto at = results.Scan(buffer.data(), size, fault == LinkFault::Cut)) {
                forward = *at;
                cut = true;
            }
        }
        state = PumpState::Writing;
        // Counted before the write, so a stalled write shows in Describe as bytes already carried.
        carried += forward;
        auto [writeError, written] = co_await asio::async_write(
            to, asio::buffer(buffer.data(), forward), asio::as_tuple(asio::use_awaitable));
        // A cut resets the link only after the shortened chunk has been written.
        if (writeError || cut) {
            link->Close(true);
            state = PumpState::Done;
            co_return;
        }
    }
}

}  // namespace talvora::test
