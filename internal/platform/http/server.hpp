#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/http/routing/router.hpp"
#include "internal/platform/http/transport/connection_registry.hpp"
#include "internal/platform/http/transport/descriptor_reserve.hpp"

namespace talvora::http {

// Thrown by a handler to drop its connection without an answer; panic recovery lets it pass.
struct AbortConnection : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return "http: abort handler"; }
};

// The not-found handler: writes nothing and returns StatusError 404 "Not Found".
Handler NotFoundHandler();

class Server;

// Routes sharing a path prefix and layers.
class Group {
  public:
    // Appends layers; the first time the list becomes non-empty the group also registers its
    // not-found routes at the prefix and at the prefix + "/*", carrying the group's layers.
    void Use(Layer layer);
    void Add(std::string_view method, std::string_view path, Handler handler,
             std::vector<Layer> layers = {});

  private:
    friend class Server;
    Group(Server& server, std::string prefix) : server_(&server), prefix_(std::move(prefix)) {}

    Server* server_;
    std::string prefix_;
    std::vector<Layer> layers_;
};

// The HTTP/1.x server: routing, the service-wide layers, the error hook, and serving.
class Server {
  public:
    // `threads` I/O threads serve connections (0: one per core), each running an I/O context of
    // its own: the first is the server's own or `io`, which the caller may share with other
    // users of the same thread; the others the server makes when serving starts. A connection
    // lives on one context from accept to close, so its steps need no strand and never wake
    // another thread.
    explicit Server(unsigned threads = 0);
    Server(boost::asio::io_context& io, unsigned threads);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;
    ~Server();

    // Adds a service-wide layer; the first added is outermost.
    void Use(Layer layer);
    // Replaces the built-in error answering.
    void SetErrorHandler(ErrorHook hook);
    void Add(std::string_view method, std::string_view pattern, Handler handler,
             std::vector<Layer> layers = {});
    // A route answering every method with the not-found handler behind `layers`.
    void AddNotFound(std::string_view pattern, std::vector<Layer> layers);
    Group NewGroup(std::string prefix);

    // Prints the banner, binds `address` (":port" or "host:port") and serves until the process
    // ends. Returns on failure, or with no error once a drain has begun and Finish was called.
    Error Start(std::string_view address);

    // Serves a bound listener on the I/O context given at construction, whose thread someone
    // else runs; every connection then lives on that context.
    void ServeOnSharedContext();

    // Stops accepting and lets each connection close after its current answer; connections
    // waiting for a request are closed now. Safe from any thread.
    void BeginDrain();
    // Ends serving: Start returns in every thread that runs it. Safe from any thread.
    void Finish();

    // The I/O contexts connections live on, the first given or owned at construction, each run
    // by one thread while serving: what a pool may split its connections over.
    [[nodiscard]] std::vector<boost::asio::io_context*> Lanes() const;

    // The open connections and the requests being answered.
    [[nodiscard]] ConnectionRegistry& Connections() const { return *connections_; }
    [[nodiscard]] std::shared_ptr<ConnectionRegistry> SharedConnections() const {
        return connections_;
    }

    // For tests and tools: bind, serve on background threads, and stop.
    Result<boost::asio::ip::tcp::endpoint> Listen(std::string_view address);
    void ServeInBackground();
    void Stop();

    // Runs one request through routing, the layers and the error hook.
    boost::asio::awaitable<void> Handle(Context& ctx) const;
    // Handle in two steps, for a caller that runs the second only when needed: routes the
    // request and hands back its chain's awaitable (no frame of its own) ...
    boost::asio::awaitable<Error> Dispatch(Context& ctx) const;
    // ... then, when the chain returned an error or sent nothing, answers for it.
    [[nodiscard]] static bool NeedsConclusion(const Error& error, const Context& ctx);
    boost::asio::awaitable<void> Conclude(Error error, Context& ctx) const;

    [[nodiscard]] const ErrorHook& ErrorHookRef() const { return hook_; }

  private:
    struct Route {
        std::optional<std::string> method;  // none: a not-found route
        std::string pattern;
        std::vector<std::string> paramNames;
        Handler handler;
        std::vector<Layer> layers;
        Handler chain;  // the handler inside its route layers and the service-wide layers
    };

    void Freeze();
    Handler Wrap(Handler handler, const std::vector<Layer>& routeLayers) const;
    boost::asio::awaitable<void> AcceptLoop();
    void SpawnAcceptLoop();
    // Makes the contexts of the threads after the first; StartLanes starts a thread for each.
    void MakeLanes();
    void StartLanes();
    // The context the next accepted connection lives on: each in turn.
    boost::asio::io_context& NextContext();
    boost::asio::ip::tcp::socket MoveToContext(boost::asio::ip::tcp::socket socket,
                                               boost::asio::io_context& target);
    void StopContexts();
    Error Serve();

    unsigned threads_;
    std::unique_ptr<boost::asio::io_context> ownIo_;
    boost::asio::io_context& io_;
    // The accept loop and the listener's close run here, never at once.
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::steady_timer> retryTimer_;  // the accept loop's pause
    std::optional<DescriptorReserve> reserve_;             // held while accepting
    std::vector<Layer> layers_;
    ErrorHook hook_;
    Router router_;
    std::deque<Route> routes_;  // a deque: routes keep their address as the table grows
    Handler notFoundChain_;
    bool frozen_ = false;
    std::size_t nextContext_ = 0;  // touched only by the accept loop
    std::vector<std::jthread> workers_;
    // Shared with every connection: a connection's frame may outlive the server when an I/O
    // context shared with others is destroyed after it.
    std::shared_ptr<ConnectionRegistry> connections_ = std::make_shared<ConnectionRegistry>();
    // The contexts of the threads after the first, each kept running while it has no
    // connection. Last, so that connections still on them end before the rest of the server.
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
    std::vector<WorkGuard> laneWork_;
};

}  // namespace talvora::http
