#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/errors/result.hpp"

namespace talvora::pg {

// Validates the parts of a connection string the client must refuse before connecting.
Error CheckConnectionString(const std::string& conninfo);

// The connect time-out libpq settled on for this connection (connect_timeout, else
// PGCONNECT_TIMEOUT), read as libpq reads it: none when unset, zero or negative; at least two
// seconds otherwise.
std::optional<std::chrono::seconds> ConnectTimeout(PGconn* conn);

}  // namespace talvora::pg
