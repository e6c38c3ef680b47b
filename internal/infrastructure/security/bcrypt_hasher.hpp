#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/application/services/password_hasher.hpp"
#include "internal/infrastructure/security/hashing_process.hpp"

namespace talvora::security {

// bcrypt (HashPassword / CheckPasswordHash) on `hashing`, an executor of its own, so a flood
// of sign-ins queues only behind other password work, never behind the database's calls. With
// a hashing process, a job's thread hands the hash to that child and waits for it; without one,
// or when the child cannot answer, the job hashes in this process.
class BcryptHasher : public services::PasswordHasher {
  public:
    struct Statistics {
        std::size_t queueLimit;       // jobs that may wait or run at once
        std::uint64_t refused;        // jobs refused because that many did
        std::size_t childrenStarted;  // hashing children started, 0 without a hashing process
    };
    [[nodiscard]] virtual Statistics Stats() const = 0;
};

// How many password jobs may wait or run at once on `cores` cores: about three seconds of
// hashing (a core hashes some 50 passwords a second in the child's interleave). A job past that is
// refused at once (HashingBusy) instead of queueing behind every open connection's.
std::size_t HashingQueueLimit(unsigned cores);
inline constexpr std::int64_t kHashingQueueSeconds = 3;

struct BcryptHasherOptions {
    std::shared_ptr<HashingProcess> process;  // null: hashing runs in this process
    std::size_t queueLimit;
};
std::shared_ptr<BcryptHasher> NewBcryptHasher(boost::asio::any_io_executor hashing,
                                              BcryptHasherOptions options);
// In this process, with the queue limit of this machine's cores.
std::shared_ptr<BcryptHasher> NewBcryptHasher(boost::asio::any_io_executor hashing);

}  // namespace talvora::security
