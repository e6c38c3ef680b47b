#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.hpp"

namespace talvora::security {

// bcrypt in a child process of its own session. The kernel shares the cores between scheduling
// groups first (one per session) and between a group's threads second, so hashing threads in
// the service's own process, however low their priority, leave the whole process behind every
// PostgreSQL backend while a sign-in flood runs, and the I/O threads wait for a core with them.
// In a session of its own the hashing is a group of its own: the I/O threads and the database
// take a core as soon as they need one.
//
// Each channel is a socket pair carrying one job at a time; a hashing pool thread borrows a
// channel, sends the job and waits for the answer (it blocks that pool thread, never an I/O
// thread). Each of the child's hashing threads hashes up to utils::kBcryptLanes jobs side by side,
// so there are that many channels per hashing thread. Where no channel can serve (none free, or the
// child gone), the caller hashes in its own process instead, so sign-ins never depend on the child.
class HashingProcess {
    // What Start hands the constructor; only Start can make one.
    struct Started {
        int child;
        std::vector<int> channels;
    };

  public:
    // Starts the child with `workers` hashing threads (and JobsAtOnce() channels). Forks: call it
    // before the process starts any thread. Null when the child cannot be started (hashing then
    // stays in process). A channel whose answer takes longer than `answerWithin` (the child stopped
    // or hung; a hash takes about 55 ms) is given up, and the child with it: that job and every
    // later one hash in process.
    static std::shared_ptr<HashingProcess> Start(
        unsigned workers, std::chrono::milliseconds answerWithin = std::chrono::seconds(30));

    HashingProcess(const HashingProcess&) = delete;
    HashingProcess& operator=(const HashingProcess&) = delete;
    // Closes the channels: the child's threads see the end and it exits.
    ~HashingProcess();

    // The child's answer, or nothing when it could not be asked or did not answer.
    std::optional<Result<std::string>> Hash(std::string_view password);
    std::optional<bool> Check(std::string_view password, std::string_view hash);

    // How many jobs the child takes at once: the callers' threads that can use it at once.
    [[nodiscard]] unsigned JobsAtOnce() const { return jobsAtOnce_; }

    // The child's process id (for tests and diagnostics).
    [[nodiscard]] int ChildID() const { return child_; }

    explicit HashingProcess(Started started);

  private:
    // A channel's answer to one request, or nothing when the channel failed (it is then closed).
    std::optional<std::string> Ask(const std::string& request);
    void GiveUp(int channel);

    int child_;
    unsigned jobsAtOnce_;
    std::mutex lock_;
    std::vector<int> free_;  // channels no job holds; a failed channel is closed, not returned
    bool failed_ = false;    // a channel failed: the child is gone or hung, none is asked again
    std::atomic<bool> failureTold_{false};
};

}  // namespace talvora::security
