/*
 * Wraps another hasher's coroutines in a scope object that raises the shared pending count, times
 * the call and reports the seconds to the metrics at its end. The time includes any waiting inside
 * the inner hasher.
 */
#include "internal/infrastructure/security/measured_hasher.hpp"

#include <chrono>

namespace talvora::security {
namespace {

// Counts one pending call and, when it ends, how long it took.
class Measure {
  public:
    Measure(std::atomic<std::size_t>& pending, ops::Metrics& metrics)
        : pending_(pending), metrics_(metrics), start_(std::chrono::steady_clock::now()) {
        // Relaxed order is enough, as the count guards no other data.
        pending_.fetch_add(1, std::memory_order_relaxed);
    }
    Measure(const Measure&) = delete;
    Measure& operator=(const Measure&) = delete;
    Measure(Measure&&) = delete;
    Measure& operator=(Measure&&) = delete;
    // Runs on an exception or a destroyed coroutine too, so the count always comes back down.
    ~Measure() {
        pending_.fetch_sub(1, std::memory_order_relaxed);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        metrics_.ObservePasswordHash(elapsed.count());
    }

  private:
    // Both references point into what the MeasuredHasher holds, so it must outlive its running
    // calls.
    std::atomic<std::size_t>& pending_;
    ops::Metrics& metrics_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

boost::asio::awaitable<Result<std::string>> MeasuredHasher::Hash(std::string password,
                                                                 async::CancelToken ctx) const {
    const Measure measure(pending_, *metrics_);
    // Awaited here, not passed on: `measure` has to live in this frame until the result is there.
    co_return co_await inner_->Hash(std::move(password), std::move(ctx));
}

boost::asio::awaitable<Result<bool>> MeasuredHasher::Check(std::string password, std::string hash,
                                                           async::CancelToken ctx) const {
    const Measure measure(pending_, *metrics_);
    co_return co_await inner_->Check(std::move(password), std::move(hash), std::move(ctx));
}

}  // namespace talvora::security
