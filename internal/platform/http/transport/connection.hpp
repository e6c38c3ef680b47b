#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace talvora::http {

class Server;

// Serves one connection: requests are read and answered one after another, in order, until
// the peer closes, asks to close, or sends something that cannot be parsed.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Server& server);

}  // namespace talvora::http
