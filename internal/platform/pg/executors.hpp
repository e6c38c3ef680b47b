#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace talvora::pg {

// Where a connection's work runs: socket waits on the I/O executor; libpq's calls that may
// block (starting and advancing a connection read files and resolve names, a cancel request is
// a blocking round trip) on an executor of their own, which needs at least two threads (cancel
// requests take one at most, see CancelRequests).
struct Executors {
    boost::asio::any_io_executor io;
    boost::asio::any_io_executor blocking;
};

}  // namespace talvora::pg
