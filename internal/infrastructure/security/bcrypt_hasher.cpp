#include "internal/infrastructure/security/bcrypt_hasher.hpp"

#include "internal/platform/async/offload.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

class BcryptHasher final : public services::PasswordHasher {
  public:
    explicit BcryptHasher(boost::asio::any_io_executor workers) : workers_(std::move(workers)) {}

    // Not coroutines: GCC 12 mishandles a lambda capture that moves from a coroutine's own
    // parameter, so the texts go straight into the job.
    boost::asio::awaitable<Result<std::string>> Hash(std::string password) const override {
        return async::Offload(
            workers_, [password = std::move(password)] { return utils::HashPassword(password); });
    }

    boost::asio::awaitable<bool> Check(std::string password, std::string hash) const override {
        return async::Offload(workers_, [password = std::move(password), hash = std::move(hash)] {
            return utils::CheckPasswordHash(password, hash);
        });
    }

  private:
    boost::asio::any_io_executor workers_;
};

}  // namespace

std::shared_ptr<services::PasswordHasher> NewBcryptHasher(boost::asio::any_io_executor workers) {
    return std::make_shared<BcryptHasher>(std::move(workers));
}

}  // namespace talvora::security
