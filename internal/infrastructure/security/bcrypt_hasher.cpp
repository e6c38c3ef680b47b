#include "internal/infrastructure/security/bcrypt_hasher.hpp"

#include "internal/infrastructure/security/background_priority.hpp"
#include "internal/platform/async/offload.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

class BcryptHasher final : public services::PasswordHasher {
  public:
    explicit BcryptHasher(boost::asio::any_io_executor hashing) : hashing_(std::move(hashing)) {}

    // Not coroutines: GCC 12 mishandles a lambda capture that moves from a coroutine's own
    // parameter, so the texts go straight into the job. Each job looks at the request's context
    // when it starts: under a flood it may have queued long after its client left. Hashing runs
    // ten nice steps down, so that the I/O threads and the database, which share the cores,
    // take a core from it whenever they have work: a sign-in flood then slows sign-ins, not
    // every other request.
    boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                     async::CancelToken ctx) const override {
        return async::Offload(hashing_, [password = std::move(password), ctx = std::move(ctx)] {
            RunThisThreadInBackground();
            if (ctx.Cancelled()) {
                return Result<std::string>(async::Canceled{});
            }
            return utils::HashPassword(password);
        });
    }

    boost::asio::awaitable<bool> Check(std::string password, std::string hash,
                                       async::CancelToken ctx) const override {
        return async::Offload(hashing_, [password = std::move(password), hash = std::move(hash),
                                         ctx = std::move(ctx)] {
            RunThisThreadInBackground();
            return !ctx.Cancelled() && utils::CheckPasswordHash(password, hash);
        });
    }

  private:
    boost::asio::any_io_executor hashing_;
};

}  // namespace

std::shared_ptr<services::PasswordHasher> NewBcryptHasher(boost::asio::any_io_executor hashing) {
    return std::make_shared<BcryptHasher>(std::move(hashing));
}

}  // namespace talvora::security
