#pragma once

#include <string>

namespace talvora::http {

// The current time as an HTTP Date header value ("Tue, 15 Dec 2026 05:20:47 GMT"), formatted
// at most once a second per thread.
const std::string& HttpDate();

}  // namespace talvora::http
