#pragma once

#include <chrono>

namespace talvora::security {

// Lowers the calling thread ten nice steps below the process (at most 19), so that the I/O
// threads and the database take a core from it whenever they need one. Lowering needs no
// privilege. Done once per thread; later calls cost a thread-local check.
void RunThisThreadInBackground();

// Offers the calling thread's core to any other thread that wants it (sched_yield), at most
// once per `every`. Long work in the background calls OfferIfDue often: the kernel does not
// always let a woken thread preempt the work at once, and such a thread then waits for the
// scheduler's next tick (4 ms at 250 Hz), which other requests would feel as their latency.
class CoreOffers {
  public:
    explicit CoreOffers(std::chrono::microseconds every)
        : every_(every), last_(std::chrono::steady_clock::now()) {}
    void OfferIfDue();

  private:
    std::chrono::microseconds every_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace talvora::security
