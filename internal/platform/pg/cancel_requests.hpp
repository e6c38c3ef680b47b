#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <memory>

namespace talvora::pg {

// Asks the server to cancel statements the service has abandoned. libpq's cancel request is a
// blocking round trip on a connection of its own, which a silent or hung server can hold for
// minutes or for ever; so requests go one at a time through one strand of the blocking executor
// (the other threads stay free for connecting), at most `kMaxPending` wait in it, and a request
// beyond that, or one that cannot reach the server, is reported as a diagnostic line.
class CancelRequests {
  public:
    static constexpr std::size_t kMaxPending = 16;

    explicit CancelRequests(const boost::asio::any_io_executor& blocking);

    // Takes what the request needs from `conn` now; sends it later, on the strand.
    void Send(PGconn* conn) const;

  private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<std::atomic<std::size_t>> pending_;
};

}  // namespace talvora::pg
