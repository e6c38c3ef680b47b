#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace talvora::http {

class ConnectionRegistry;
class Dispatcher;

// Serves one connection: requests are read and answered one after another, in order, until
// the peer closes, asks to close, or sends something that cannot be parsed. `dispatcher`
// answers each request; the connection is known to `registry` while it is open.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Dispatcher& dispatcher,
                                             std::shared_ptr<ConnectionRegistry> registry);

}  // namespace talvora::http
