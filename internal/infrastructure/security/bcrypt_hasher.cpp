#include "internal/infrastructure/security/bcrypt_hasher.hpp"

#include <algorithm>
#include <memory>
#include <semaphore>
#include <thread>

#include "internal/infrastructure/security/background_priority.hpp"
#include "internal/platform/async/offload.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

// Hashes in this process, at most one per core at once: the pool has a thread for every job the
// child takes at once (several per core), and that many hashes side by side in this process
// would only take a larger share of the cores from the I/O threads.
class InProcessHashing {
  public:
    InProcessHashing() : slots_(std::max(1U, std::thread::hardware_concurrency())) {}

    template <typename Hash>
    auto Run(Hash hash) {
        slots_.acquire();
        const Release release(slots_);
        return hash();
    }

  private:
    struct Release {
        explicit Release(std::counting_semaphore<>& held) : slots(held) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        ~Release() { slots.release(); }
        std::counting_semaphore<>& slots;
    };

    std::counting_semaphore<> slots_;
};

class BcryptHasher final : public services::PasswordHasher {
  public:
    BcryptHasher(boost::asio::any_io_executor hashing, std::shared_ptr<HashingProcess> process)
        : hashing_(std::move(hashing)),
          process_(std::move(process)),
          inProcess_(std::make_shared<InProcessHashing>()) {}

    // Not coroutines: GCC 12 mishandles a lambda capture that moves from a coroutine's own
    // parameter, so the texts go straight into the job. Each job looks at the request's context
    // when it starts: under a flood it may have queued long after its client left. Hashing runs
    // ten nice steps down (in the child, in a scheduling group of its own), so that the I/O
    // threads and the database, which share the cores, take a core from it whenever they have
    // work: a sign-in flood then slows sign-ins, not every other request.
    boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                     async::CancelToken ctx) const override {
        return async::Offload(hashing_, [password = std::move(password), ctx = std::move(ctx),
                                         process = process_, inProcess = inProcess_] {
            RunThisThreadInBackground();
            if (ctx.Cancelled()) {
                return Result<std::string>(async::Canceled{});
            }
            if (process) {
                if (auto hashed = process->Hash(password)) {
                    return std::move(*hashed);
                }
            }
            return inProcess->Run([&] { return utils::HashPassword(password); });
        });
    }

    boost::asio::awaitable<bool> Check(std::string password, std::string hash,
                                       async::CancelToken ctx) const override {
        return async::Offload(
            hashing_, [password = std::move(password), hash = std::move(hash), ctx = std::move(ctx),
                       process = process_, inProcess = inProcess_] {
                RunThisThreadInBackground();
                if (ctx.Cancelled()) {
                    return false;
                }
                if (process) {
                    if (auto matches = process->Check(password, hash)) {
                        return *matches;
                    }
                }
                return inProcess->Run([&] { return utils::CheckPasswordHash(password, hash); });
            });
    }

  private:
    boost::asio::any_io_executor hashing_;
    std::shared_ptr<HashingProcess> process_;  // null: hashing runs in this process
    std::shared_ptr<InProcessHashing> inProcess_;
};

}  // namespace

std::shared_ptr<services::PasswordHasher> NewBcryptHasher(boost::asio::any_io_executor hashing,
                                                          std::shared_ptr<HashingProcess> process) {
    return std::make_shared<BcryptHasher>(std::move(hashing), std::move(process));
}

}  // namespace talvora::security
