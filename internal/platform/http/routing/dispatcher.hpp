#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/http/routing/router.hpp"

namespace talvora::http {

// Thrown by a handler to drop its connection without an answer; panic recovery lets it pass.
struct AbortConnection : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return "http: abort handler"; }
};

// The not-found handler: writes nothing and returns StatusError 404 "Not Found".
Handler NotFoundHandler();

class Dispatcher;

// Routes sharing a path prefix and layers.
class Group {
  public:
    // Appends layers; the first time the list becomes non-empty the group also registers its
    // not-found routes at the prefix and at the prefix + "/*", carrying the group's layers.
    void Use(Layer layer);
    void Add(std::string_view method, std::string_view path, Handler handler,
             std::vector<Layer> layers = {});

  private:
    friend class Dispatcher;
    Group(Dispatcher& dispatcher, std::string prefix)
        : dispatcher_(&dispatcher), prefix_(std::move(prefix)) {}

    Dispatcher* dispatcher_;
    std::string prefix_;
    std::vector<Layer> layers_;
};

// The server's routing side: the service-wide layers, the routes, the error hook and the
// not-found handler, and the running of one request through them.
class Dispatcher {
  public:
    Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    Dispatcher(Dispatcher&&) = delete;
    Dispatcher& operator=(Dispatcher&&) = delete;
    ~Dispatcher() = default;

    // Adds a service-wide layer; the first added is outermost.
    void Use(Layer layer);
    // Replaces the built-in error answering.
    void SetErrorHandler(ErrorHook hook);
    void Add(std::string_view method, std::string_view pattern, Handler handler,
             std::vector<Layer> layers = {});
    // A route answering every method with the not-found handler behind `layers`.
    void AddNotFound(std::string_view pattern, std::vector<Layer> layers);
    Group NewGroup(std::string prefix);

    // Wraps each route in its layers and the service-wide ones, once: done when serving
    // starts, after which the routes and layers stay as they are.
    void Freeze();

    // Runs one request in two steps, so that the caller runs the second only when needed:
    // routes the request and hands back its chain's awaitable (no frame of its own) ...
    boost::asio::awaitable<Error> Dispatch(Context& c) const;
    // ... then, when the chain returned an error or sent nothing, answers for it.
    [[nodiscard]] static bool NeedsConclusion(const Error& error, const Context& c);
    boost::asio::awaitable<void> Conclude(Error error, Context& c) const;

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

    Handler Wrap(Handler handler, const std::vector<Layer>& routeLayers) const;

    std::vector<Layer> layers_;
    ErrorHook hook_;
    Router router_;
    std::deque<Route> routes_;  // a deque: routes keep their address as the table grows
    Handler notFoundChain_;
    bool frozen_ = false;
};

}  // namespace talvora::http
