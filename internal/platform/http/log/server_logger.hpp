#pragma once

#include <source_location>
#include <string_view>

namespace talvora::http {

// The HTTP layer's short name: the "prefix" of its logger and the start of its diagnostics.
inline constexpr std::string_view kLayerName = "http";
inline constexpr std::string_view kLayerVersion = "1.0.0";

// The HTTP layer's own logger: one JSON line on standard output with the time, the level mark
// "-", the layer's name, the source file and line of the call, and the quoted message.
void ServerLog(std::string_view message,
               std::source_location where = std::source_location::current());

// A diagnostic of the HTTP facility: "<layer name>: <text>" on standard output, no time stamp.
void Diagnostic(std::string_view text);

}  // namespace talvora::http
