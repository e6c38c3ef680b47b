#pragma once

#include <chrono>
#include <string>

namespace talvora::datetime {

// A duration as short text: "0s", "850ns", "12.5µs", "1.503219ms", "2.5s", "1m0.25s", "1h2m3s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace talvora::datetime
