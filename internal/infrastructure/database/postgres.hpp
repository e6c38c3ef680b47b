#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "internal/config/config.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/pg/pool.hpp"

namespace talvora::database {

// "host=%s port=%s user=%s password=%s dbname=%s sslmode=%s", each value written as is unless
// it is empty or holds white space, a single quote or a backslash: then single-quoted, with a
// backslash before each quote and backslash inside. A target session kind, when set, follows
// as " target_session_attrs=%s"; unset, the text is exactly the one above.
std::string ConnectionString(const config::DatabaseConfig& db);

// Opens the pool for the settings and checks it with one connection, waiting as long as that
// takes; the check runs `io` until it completes. Limits: 25 open, 25 idle connections.
// Statements are prepared once per connection unless the settings turn that off. The
// pool waits on sockets in `io`; libpq's blocking calls (connecting, cancel requests) run on
// `blocking`, which needs two threads at least.
Result<std::shared_ptr<pg::Pool>> NewPostgresConnection(const config::Config& cfg,
                                                        boost::asio::io_context& io,
                                                        boost::asio::any_io_executor blocking);

}  // namespace talvora::database
