#include "internal/infrastructure/security/bcrypt_hasher.hpp"

#include "internal/infrastructure/security/background_priority.hpp"
#include "internal/platform/async/offload.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

class BcryptHasher final : public services::PasswordHasher {
  public:
    BcryptHasher(boost::asio::any_io_executor hashing, std::shared_ptr<HashingProcess> process)
        : hashing_(std::move(hashing)), process_(std::move(process)) {}

    // Not coroutines: GCC 12 mishandles a lambda capture that moves from a coroutine's own
    // parameter, so the texts go straight into the job. Each job looks at the request's context
    // when it starts: under a flood it may have queued long after its client left. Hashing runs
    // ten nice steps down (in the child, in a scheduling group of its own), so that the I/O
    // threads and the database, which share the cores, take a core from it whenever they have
    // work: a sign-in flood then slows sign-ins, not every other request.
    boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                     async::CancelToken ctx) const override {
        return async::Offload(
            hashing_, [password = std::move(password), ctx = std::move(ctx), process = process_] {
                RunThisThreadInBackground();
                if (ctx.Cancelled()) {
                    return Result<std::string>(async::Canceled{});
                }
                if (process) {
                    if (auto hashed = process->Hash(password)) {
                        return std::move(*hashed);
                    }
                }
                return utils::HashPassword(password);
            });
    }

    boost::asio::awaitable<bool> Check(std::string password, std::string hash,
                                       async::CancelToken ctx) const override {
        return async::Offload(hashing_, [password = std::move(password), hash = std::move(hash),
                                         ctx = std::move(ctx), process = process_] {
            RunThisThreadInBackground();
            if (ctx.Cancelled()) {
                return false;
            }
            if (process) {
                if (auto matches = process->Check(password, hash)) {
                    return *matches;
                }
            }
            return utils::CheckPasswordHash(password, hash);
        });
    }

  private:
    boost::asio::any_io_executor hashing_;
    std::shared_ptr<HashingProcess> process_;  // null: hashing runs in this process
};

}  // namespace

std::shared_ptr<services::PasswordHasher> NewBcryptHasher(boost::asio::any_io_executor hashing,
                                                          std::shared_ptr<HashingProcess> process) {
    return std::make_shared<BcryptHasher>(std::move(hashing), std::move(process));
}

}  // namespace talvora::security
