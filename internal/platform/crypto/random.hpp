#pragma once

#include <cstdint>
#include <span>

#include "internal/platform/errors/error.hpp"

namespace talvora::crypto {

// Fills `out` from the operating system's secure source, waiting until that source is seeded.
// Fails only when the kernel refuses the request; the buffer may then be partly filled.
Error FillRandom(std::span<std::uint8_t> out);

}  // namespace talvora::crypto
