#pragma once

#include <string>
#include <string_view>

namespace talvora::http {

// The client address of the request log: the first X-Forwarded-For entry when the header has a
// comma after its first character (trimmed, one bracket pair removed), else the whole
// X-Forwarded-For; else X-Real-Ip without one bracket pair; else the peer's address.
// Empty headers count as absent.
std::string ClientAddress(std::string_view forwardedFor, std::string_view realIp,
                          std::string_view peerAddress);

}  // namespace talvora::http
