#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "internal/application/services/password_hasher.hpp"
#include "internal/platform/ops/metrics.hpp"

namespace talvora::security {

// A password hasher that counts the hashes and checks waiting or running and times each one,
// then leaves the work to `inner`.
class MeasuredHasher final : public services::PasswordHasher {
  public:
    MeasuredHasher(std::shared_ptr<services::PasswordHasher> inner,
                   std::shared_ptr<ops::Metrics> metrics)
        : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

    boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                     async::CancelToken ctx) const override;
    boost::asio::awaitable<Result<bool>> Check(std::string password, std::string hash,
                                               async::CancelToken ctx) const override;

    [[nodiscard]] std::size_t Pending() const { return pending_.load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<services::PasswordHasher> inner_;
    std::shared_ptr<ops::Metrics> metrics_;
    mutable std::atomic<std::size_t> pending_{0};
};

}  // namespace talvora::security
