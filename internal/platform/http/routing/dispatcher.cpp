/*
 * Collects routes and layers during setup, binds them into one ready handler per route, and sends
 * each request down the chain the router picks. Routes and layers come first, then Freeze, then
 * Dispatch: a route's chain is empty until Freeze fills it, and calling an empty std::function
 * throws. Dispatch returns the chain's error, and Conclude turns that error, or an answer nobody
 * wrote, into a response.
 */
#include "internal/platform/http/routing/dispatcher.hpp"

#include <iterator>

#include "internal/platform/http/routing/status_error.hpp"
#include "internal/platform/http/transport/message.hpp"
#include "internal/platform/json/escape.hpp"

namespace talvora::http {
namespace asio = boost::asio;

namespace {

// Until the service installs its responder: the status of a StatusError, else 500.
asio::awaitable<void> BuiltInErrorHook(Error error, Context& c) {
    // Once a head has been sent the status can no longer change, so the error is dropped here.
    if (c.Response().committed) {
        co_return;
    }
    int code = 500;
    std::string message = "Internal server error";
    if (const auto* status = error.as<StatusError>()) {
        code = status->Code;
        message = status->Message;
    }
    std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":";
    json::AppendQuoted(body, message);
    body += "}\n";
    c.ResponseHeader().set(boost::beast::http::field::content_type, "application/json");
    static_cast<void>(co_await c.Write(code, body));
}

}  // namespace

Handler NotFoundHandler() {
    // Returns an error and writes nothing, so a 404 takes the same way through layers and error
    // hook as other errors.
    return [](Context&) -> asio::awaitable<Error> { co_return NewStatusError(404); };
}

void Group::Use(Layer layer) {
    const bool wasEmpty = layers_.empty();
    layers_.push_back(std::move(layer));
    if (wasEmpty) {
        dispatcher_->AddNotFound(prefix_, layers_);
        dispatcher_->AddNotFound(prefix_ + "/*", layers_);
    }
}

void Group::Add(std::string_view method, std::string_view path, Handler handler,
                std::vector<Layer> layers) {
    // The group's layers are copied as they are now, so a later Use does not reach this route.
    // They stand before the route's own layers and so run outside them.
    std::vector<Layer> all = layers_;
    all.insert(all.end(), std::make_move_iterator(layers.begin()),
               std::make_move_iterator(layers.end()));
    dispatcher_->Add(method, prefix_ + std::string(path), std::move(handler), std::move(all));
}

Dispatcher::Dispatcher() : hook_(BuiltInErrorHook), notFoundChain_(NotFoundHandler()) {}

void Dispatcher::Use(Layer layer) {
    layers_.push_back(std::move(layer));
}

void Dispatcher::SetErrorHandler(ErrorHook hook) {
    hook_ = std::move(hook);
}

void Dispatcher::Add(std::string_view method, std::string_view pattern, Handler handler,
                     std::vector<Layer> layers) {
    Route& route = routes_.emplace_back(Route{
        std::string(method), std::string(pattern), {}, std::move(handler), std::move(layers), {}});
    // The router gets the route's index in routes_ as its id, so the entry has to be added first;
    // Dispatch uses the id to find it again.
    route.paramNames = router_.Add(method, pattern, routes_.size() - 1);
}

void Dispatcher::AddNotFound(std::string_view pattern, std::vector<Layer> layers) {
    Route& route = routes_.emplace_back(
        Route{std::nullopt, std::string(pattern), {}, NotFoundHandler(), std::move(layers), {}});
    route.paramNames = router_.Add(std::nullopt, pattern, routes_.size() - 1);
}

Group Dispatcher::NewGroup(std::string prefix) {
    return {*this, std::move(prefix)};
}

Handler Dispatcher::Wrap(Handler handler, const std::vector<Layer>& routeLayers) const {
    // Wrapping goes from last to first, so that the first layer added ends up outermost: layers A,
    // B around h give A(B(h)). The dispatcher's own layers follow and enclose the route's.
    for (auto it = routeLayers.rbegin(); it != routeLayers.rend(); ++it) {
        handler = (*it)(std::move(handler));
    }
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        handler = (*it)(std::move(handler));
    }
    return handler;
}

void Dispatcher::Freeze() {
    // A second call changes nothing, and layers added after the first do not enter the finished
    // chains.
    if (frozen_) {
        return;
    }
    for (Route& route : routes_) {
        route.chain = Wrap(route.handler, route.layers);
    }
    // Wrapped in the dispatcher's layers as well, so they also run for a path that matches no
    // route.
    notFoundChain_ = Wrap(NotFoundHandler(), {});
    frozen_ = true;
}

asio::awaitable<Error> Dispatcher::Dispatch(Context& c) const {
    auto found = router_.Find(c.Method(), c.Path());
    const Handler* chain = &notFoundChain_;
    if (found.id) {
        const Route& route = routes_[*found.id];
        c.SetRoute(&route.pattern, &route.paramNames, std::move(found.values));
        chain = &route.chain;
    }
    return (*chain)(c);
}

bool Dispatcher::NeedsConclusion(const Error& error, const Context& c) {
    // A handler may return no error and still have written nothing; that case needs an answer too.
    return error.failed() || !c.Response().committed;
}

asio::awaitable<void> Dispatcher::Conclude(Error error, Context& c) const {
    if (error.failed()) {
        co_await hook_(std::move(error), c);
    }
    // Reached when the handler or the hook left the answer unwritten. The status recorded so far
    // is sent without a body, which is 200 if nobody changed it.
    if (!c.Response().committed) {
        static_cast<void>(co_await c.NoContent(c.Response().status));
    }
}

}  // namespace talvora::http
