#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.hpp"

namespace talvora::security {

// bcrypt in a child process of its own session. The kernel shares the cores between scheduling
// groups first (one per session) and between a group's threads second, so hashing threads in
// the service's own process, however low their priority, leave the whole process behind every
// PostgreSQL backend while a sign-in flood runs, and the I/O threads wait for a core with them.
// In a session of its own the hashing is a group of its own: the I/O threads and the database
// take a core as soon as they need one.
//
// The child is the service's own binary, executed (never merely forked: by the time a child
// must be replaced the service runs many threads) with an empty environment, so it never holds
// a setting such as the token secret or the database password. Each channel is a socket pair
// carrying one job at a time; a hashing pool thread borrows a channel, sends the job and waits
// for the answer (it blocks that pool thread, never an I/O thread). Each of the child's hashing
// threads hashes up to crypto::kBcryptWays jobs side by side, so there are that many channels
// per hashing thread.
//
// Nothing the child says is trusted: an answer must echo its job's sequence number and have the
// size and form of its kind. A wrong answer, a closed channel, a stopped child, one that holds a
// job and uses no CPU for seconds (hung), or one silent past the job's answer time although it
// works is a failure of the child: it is killed and reaped, the job and those
// after it hash in the caller's process, and a new child is started after a back-off (500 ms,
// doubling while children keep failing soon after their start, up to 30 s). So sign-ins never
// depend on the child, and a child that fails costs at most a few seconds of them.
class HashingProcess {
  public:
    struct Options {
        std::string program;  // the binary to execute as the child
        unsigned workers;     // the child's hashing threads
    };

    // Starts the first child. Null when it cannot be started (hashing then stays in process).
    static std::shared_ptr<HashingProcess> Start(Options options);

    HashingProcess(const HashingProcess&) = delete;
    HashingProcess& operator=(const HashingProcess&) = delete;
    HashingProcess(HashingProcess&&) = delete;
    HashingProcess& operator=(HashingProcess&&) = delete;
    // Ends the child.
    ~HashingProcess();

    // The child's answer, or nothing when it could not be asked or did not answer soundly.
    std::optional<Result<std::string>> Hash(std::string_view password);
    std::optional<bool> Check(std::string_view password, std::string_view hash);

    // How many jobs the child takes at once: the callers' threads that can use it at once.
    [[nodiscard]] unsigned JobsAtOnce() const { return jobsAtOnce_; }

    // The serving child's process id, 0 while there is none (for tests and diagnostics).
    [[nodiscard]] int ChildID();
    // How many children have been started, the first one included.
    [[nodiscard]] std::size_t ChildrenStarted();

    class Child;  // one started child and its channels
    struct Passkey {
        explicit Passkey() = default;
    };
    HashingProcess(Passkey, Options options, std::shared_ptr<Child> first);

  private:
    // The serving child, or a new one when the back-off is over; null while there is none.
    std::shared_ptr<Child> Serving();
    // `child` failed: kill and reap it, and start another after the back-off.
    void Replace(const std::shared_ptr<Child>& child, std::string_view reason);
    // The answer to `request` (job `sequence`, of work factor `cost`), or nothing on a failure.
    template <typename Read>
    auto Ask(std::string_view request, std::uint32_t sequence, int cost, const Read& read)
        -> decltype(read(std::string_view{}, sequence));

    const Options options_;
    const unsigned jobsAtOnce_;
    std::mutex lock_;
    std::shared_ptr<Child> serving_;
    std::chrono::steady_clock::time_point restartAt_{};
    std::chrono::milliseconds backOff_;
    std::size_t started_ = 1;
    std::atomic<std::uint32_t> nextSequence_{0};
};

}  // namespace talvora::security
