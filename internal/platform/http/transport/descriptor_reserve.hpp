#pragma once

#include <cstddef>
#include <vector>

#include "internal/platform/errors/error.hpp"

namespace talvora::http {

// A few descriptors the accept loop holds back while it accepts, and gives up the moment
// accepting fails for want of descriptors. Clients can then use up what accepting can take,
// never the last few: the pool can still reach the database and, in the sanitizer build, the
// runtime's memory probes (made through a pipe) still work.
class DescriptorReserve {
  public:
    explicit DescriptorReserve(std::size_t count) : count_(count) {}
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    DescriptorReserve(DescriptorReserve&&) = delete;
    DescriptorReserve& operator=(DescriptorReserve&&) = delete;
    ~DescriptorReserve() { Release(); }

    // Holds the full count again; when the process cannot spare that many, holds none and
    // gives the reason.
    Error Refill();
    // Closes every descriptor held.
    void Release();

  private:
    std::size_t count_;
    std::vector<int> held_;
};

}  // namespace talvora::http
