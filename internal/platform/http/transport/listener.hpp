#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/http/routing/dispatcher.hpp"
#include "internal/platform/http/transport/connection_registry.hpp"
#include "internal/platform/http/transport/descriptor_reserve.hpp"

namespace talvora::http {

// The serving side of the server: its lanes, the listening socket and its accept loop, the
// open connections, and the life of it all from listening to stopping. Each connection is
// answered by the dispatcher given at construction.
class Listener {
  public:
    // `threads` lanes serve connections (0: one per core), each an I/O context of its own: the
    // first is the listener's own or `io`, which the caller may share with other users of the
    // same thread; the others the listener makes now and starts when serving starts. A
    // connection lives on one lane from accept to close, so its steps need no strand and never
    // wake another thread.
    Listener(unsigned threads, Dispatcher& dispatcher);
    Listener(boost::asio::io_context& io, unsigned threads, Dispatcher& dispatcher);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&&) = delete;
    Listener& operator=(Listener&&) = delete;
    ~Listener();

    // Freezes the dispatcher's routes and binds `address` (":port" or "host:port").
    Result<boost::asio::ip::tcp::endpoint> Listen(std::string_view address);

    // Serves the bound listener on every lane, this thread running the first, until the
    // process ends. Returns with no error once a drain has begun and Finish was called.
    Error Serve();
    // Serves a bound listener on the I/O context given at construction, whose thread someone
    // else runs; every connection then lives on that context.
    void ServeOnSharedContext();
    // For tests and tools: serve on background threads, until Stop.
    void ServeInBackground();

    // Stops accepting and lets each connection close after its current answer; connections
    // waiting for a request are closed now. Safe from any thread.
    void BeginDrain();
    // Ends serving: Serve returns in every thread that runs it. Safe from any thread.
    void Finish();
    // Stops the lanes, joins the threads serving in the background and closes the listener.
    void Stop();

    // The lanes, the first given or owned at construction, each run by one thread while
    // serving: what a pool may split its connections over.
    [[nodiscard]] std::vector<boost::asio::io_context*> Lanes() const;

    // The open connections and the requests being answered.
    [[nodiscard]] ConnectionRegistry& Connections() const { return *connections_; }

  private:
    boost::asio::awaitable<void> AcceptLoop();
    void SpawnAcceptLoop();
    // Makes the lanes after the first; StartLanes starts a thread for each.
    void MakeLanes();
    void StartLanes();
    // The lane the next accepted connection lives on: each in turn.
    boost::asio::io_context& NextLane();
    boost::asio::ip::tcp::socket MoveToLane(boost::asio::ip::tcp::socket socket,
                                            boost::asio::io_context& target);
    void StopLanes();

    Dispatcher& dispatcher_;
    unsigned threads_;
    std::unique_ptr<boost::asio::io_context> ownIo_;
    boost::asio::io_context& io_;
    // The accept loop and the listener's close run here, never at once.
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::steady_timer> retryTimer_;  // the accept loop's pause
    std::optional<DescriptorReserve> reserve_;             // held while accepting
    std::size_t nextLane_ = 0;                             // touched only by the accept loop
    std::vector<std::jthread> workers_;
    // Shared with every connection: a connection's frame may outlive the listener when an I/O
    // context shared with others is destroyed after it.
    std::shared_ptr<ConnectionRegistry> connections_ = std::make_shared<ConnectionRegistry>();
    // The lanes after the first, each kept running while it has no connection. Last, so that
    // connections still on them end before the rest of the listener.
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
    std::vector<WorkGuard> laneWork_;
};

}  // namespace talvora::http
