#pragma once

#include <boost/asio/io_context.hpp>
#include <string_view>

#include "internal/platform/errors/result.hpp"
#include "internal/platform/http/routing/dispatcher.hpp"
#include "internal/platform/http/transport/listener.hpp"

namespace talvora::http {

// The HTTP/1.x server: its routing side (the layers, routes and error hook) and the listener
// that serves them.
class Server {
  public:
    // `threads` lanes serve connections (0: one per core); see Listener.
    explicit Server(unsigned threads = 0);
    Server(boost::asio::io_context& io, unsigned threads);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;
    ~Server() = default;

    [[nodiscard]] Dispatcher& Routing() { return routing_; }
    [[nodiscard]] Listener& Listening() { return listener_; }
    [[nodiscard]] const Listener& Listening() const { return listener_; }

    // Prints the banner, binds `address` (":port" or "host:port") and serves until the process
    // ends. Returns on failure, or with no error once a drain has begun and Finish was called.
    Error Start(std::string_view address);

  private:
    Dispatcher routing_;
    // After the routing side, so that it stops, and the connections on its lanes end, first.
    Listener listener_;
};

}  // namespace talvora::http
