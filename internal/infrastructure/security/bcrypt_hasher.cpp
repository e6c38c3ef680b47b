#include "internal/infrastructure/security/bcrypt_hasher.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "internal/infrastructure/security/background_priority.hpp"
#include "internal/platform/async/offload.hpp"
#include "internal/platform/log/standard_logger.hpp"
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

// Wipes a password's bytes when the job that holds them ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& secret) : secret_(secret) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    WipeOnExit(WipeOnExit&&) = delete;
    WipeOnExit& operator=(WipeOnExit&&) = delete;
    ~WipeOnExit() { explicit_bzero(secret_.data(), secret_.size()); }

  private:
    std::string& secret_;
};

// A stored hash whose work factor is above what is ever checked is refused without hashing.
bool AboveHighestCost(std::string_view hash) {
    const auto stored = crypto::ReadBcryptHash(hash);
    if (!stored || stored->cost <= crypto::kHighestCheckedCost) {
        return false;
    }
    logging::Print("sign-in: a stored password hash asks for cost " + std::to_string(stored->cost) +
                   ", above the highest checked (" + std::to_string(crypto::kHighestCheckedCost) +
                   "); the password does not match");
    return true;
}

// A job's place in the password queue, held from asking until the job ends (or is dropped).
class QueuePlace {
  public:
    explicit QueuePlace(std::shared_ptr<std::atomic<std::size_t>> taken)
        : taken_(std::move(taken)) {}
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    QueuePlace(QueuePlace&&) noexcept = default;
    QueuePlace& operator=(QueuePlace&&) noexcept = default;
    ~QueuePlace() {
        if (taken_) {
            taken_->fetch_sub(1, std::memory_order_relaxed);
        }
    }

  private:
    std::shared_ptr<std::atomic<std::size_t>> taken_;
};

template <typename T>
boost::asio::awaitable<Result<T>> AnswerNow(Result<T> answer) {
    co_return answer;
}

class Bcrypt final : public BcryptHasher {
  public:
    Bcrypt(boost::asio::any_io_executor hashing, BcryptHasherOptions options)
        : hashing_(std::move(hashing)),
          process_(std::move(options.process)),
          inProcess_(std::make_shared<InProcessHashing>()),
          queueLimit_(std::max<std::size_t>(1, options.queueLimit)) {}

    // WORKAROUND(gcc-12): not coroutines, as GCC 12 mishandles a lambda capture that moves from
    // a coroutine's own parameter; the texts go straight into the job.
    // Each job looks at the request's cancellation when it starts: under a flood it may have queued
    // long after its client left. Hashing runs ten nice steps down (in the child, in a scheduling
    // group of its own), so that the I/O threads and the database, which share the cores, take a
    // core from it whenever they have work: a sign-in flood then slows sign-ins, not every other
    // request.
    boost::asio::awaitable<Result<std::string>> Hash(std::string password,
                                                     async::CancelToken ctx) const override {
        auto place = TakePlace();
        if (!place) {
            explicit_bzero(password.data(), password.size());
            return AnswerNow<std::string>(Busy());
        }
        return async::Offload(hashing_, [password = std::move(password), ctx = std::move(ctx),
                                         place = std::move(*place), process = process_,
                                         inProcess = inProcess_]() mutable {
            const WipeOnExit wipe(password);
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

    boost::asio::awaitable<Result<bool>> Check(std::string password, std::string hash,
                                               async::CancelToken ctx) const override {
        auto place = TakePlace();
        if (!place) {
            explicit_bzero(password.data(), password.size());
            return AnswerNow<bool>(Busy());
        }
        return async::Offload(hashing_, [password = std::move(password), hash = std::move(hash),
                                         ctx = std::move(ctx), place = std::move(*place),
                                         process = process_, inProcess = inProcess_]() mutable {
            const WipeOnExit wipe(password);
            RunThisThreadInBackground();
            if (ctx.Cancelled() || AboveHighestCost(hash)) {
                return Result<bool>(false);
            }
            if (process) {
                if (auto matches = process->Check(password, hash)) {
                    return Result<bool>(*matches);
                }
            }
            return Result<bool>(
                inProcess->Run([&] { return utils::CheckPasswordHash(password, hash); }));
        });
    }

    [[nodiscard]] Statistics Stats() const override {
        return {.queueLimit = queueLimit_,
                .refused = refused_->load(std::memory_order_relaxed),
                .childrenStarted = process_ ? process_->ChildrenStarted() : 0};
    }

  private:
    // A place in the queue, or nothing when it is full.
    [[nodiscard]] std::optional<QueuePlace> TakePlace() const {
        if (taken_->fetch_add(1, std::memory_order_relaxed) >= queueLimit_) {
            taken_->fetch_sub(1, std::memory_order_relaxed);
            refused_->fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return QueuePlace(taken_);
    }

    static Error Busy() { return Error(services::HashingBusy{kHashingQueueSeconds}); }

    boost::asio::any_io_executor hashing_;
    std::shared_ptr<HashingProcess> process_;  // null: hashing runs in this process
    std::shared_ptr<InProcessHashing> inProcess_;
    const std::size_t queueLimit_;
    // Shared with the jobs' places, which may end after this object.
    std::shared_ptr<std::atomic<std::size_t>> taken_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> refused_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

std::size_t HashingQueueLimit(unsigned cores) {
    constexpr std::size_t kHashesPerCoreSecond = 50;
    return std::max(1U, cores) * kHashesPerCoreSecond * kHashingQueueSeconds;
}

std::shared_ptr<BcryptHasher> NewBcryptHasher(boost::asio::any_io_executor hashing,
                                              BcryptHasherOptions options) {
    return std::make_shared<Bcrypt>(std::move(hashing), std::move(options));
}

std::shared_ptr<BcryptHasher> NewBcryptHasher(boost::asio::any_io_executor hashing) {
    return NewBcryptHasher(
        std::move(hashing),
        {.process = nullptr, .queueLimit = HashingQueueLimit(std::thread::hardware_concurrency())});
}

}  // namespace talvora::security
