#include "internal/infrastructure/security/hashing_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "internal/infrastructure/security/hashing_child.hpp"
#include "internal/infrastructure/security/hashing_protocol.hpp"
#include "internal/platform/crypto/bcrypt_interleaved.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

using namespace std::chrono_literals;

constexpr int kFirstChannel = 3;
constexpr std::chrono::milliseconds kFirstBackOff = 500ms;
constexpr std::chrono::milliseconds kLongestBackOff = 30s;
// A child that served this long before failing was sound for a while: the back-off starts over.
constexpr std::chrono::seconds kLivedLong = 60s;
// How often a caller waiting for an answer looks at the child's state and CPU time.
constexpr std::chrono::milliseconds kLookEvery = 250ms;
// A child that holds a job and uses no CPU for this long is hung. Ten nice steps down, with
// other work keeping both cores busy, it still gets a share of a core that the kernel's CPU
// time (in 10 ms ticks) shows within a second or so.
constexpr std::chrono::milliseconds kStillFor = 3s;

// The longest a job of work factor `cost` may wait for its answer while the child keeps
// working: a minute, plus twenty times a four-way batch's work at that cost (about 80 ms of a
// core at the service's cost, doubling per step). It bounds a child that spins without
// answering; one that is stopped or hung is noticed within seconds (see Ask). Under a flood the
// child, ten nice steps down, may get a small share of the cores for a while, and a fixed few
// seconds would end a child that was only slowed.
std::chrono::milliseconds AnswerTime(int cost) {
    constexpr auto kFloor = 60s;
    constexpr auto kBatchAtServiceCost = 100ms;
    constexpr int kMargin = 20;
    const int steps =
        std::clamp(cost, crypto::kMinBcryptCost, crypto::kHighestCheckedCost) - utils::kBcryptCost;
    const auto batch =
        steps >= 0 ? kBatchAtServiceCost * (1 << steps) : kBatchAtServiceCost / (1 << -steps);
    return kFloor + kMargin * std::chrono::duration_cast<std::chrono::milliseconds>(batch);
}

void CloseAll(const std::vector<int>& fds) {
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// What a waiting caller sees of the child, from its status line.
struct ChildStatus {
    bool stoppedOrDead;           // stopped by a signal or a tracer, or ended
    unsigned long long cpuTicks;  // user and system time of all its threads
};

ChildStatus StatusOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return {.stoppedOrDead = true, .cpuTicks = 0};
    }
    // pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime ...: the name may hold anything, so the fields are read after its last ')'.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return {.stoppedOrDead = false, .cpuTicks = 0};
    }
    std::istringstream fields(line.substr(nameEnd + 1));
    char state = '?';
    fields >> state;
    std::string skipped;
    for (int i = 0; i < 10; ++i) {
        fields >> skipped;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return {.stoppedOrDead = state == 'T' || state == 't' || state == 'Z' || state == 'X',
            .cpuTicks = user + system};
}

}  // namespace

// One started child: its process and the parent's ends of its channels.
class HashingProcess::Child {
  public:
    // Executes the child; null when it cannot (errno says why).
    static std::shared_ptr<Child> Spawn(const Options& options);

    Child(pid_t pid, std::vector<int> channels)
        : pid_(pid), free_(channels), channels_(std::move(channels)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child() {
        Kill();
        CloseAll(channels_);
    }

    std::optional<int> Borrow() {
        const std::scoped_lock guard(lock_);
        if (killed_ || free_.empty()) {
            return std::nullopt;
        }
        const int channel = free_.back();
        free_.pop_back();
        return channel;
    }
    void Return(int channel) {
        const std::scoped_lock guard(lock_);
        free_.push_back(channel);
    }
    // Kills and reaps the process; true for the call that did.
    bool Kill() {
        {
            const std::scoped_lock guard(lock_);
            if (killed_) {
                return false;
            }
            killed_ = true;
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        return true;
    }

    [[nodiscard]] pid_t Pid() const { return pid_; }
    [[nodiscard]] std::chrono::steady_clock::duration Age() const {
        return std::chrono::steady_clock::now() - started_;
    }

  private:
    const pid_t pid_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex lock_;
    std::vector<int> free_;  // channels no job holds
    bool killed_ = false;
    const std::vector<int> channels_;
};

std::shared_ptr<HashingProcess::Child> HashingProcess::Child::Spawn(const Options& options) {
    const unsigned workers = std::max(1U, options.workers);
    const std::size_t count = workers * crypto::kBcryptWays;
    std::vector<int> ours;
    std::vector<int> theirs;
    const auto fail = [&] {
        const int reason = errno;
        CloseAll(ours);
        CloseAll(theirs);
        errno = reason;
        return nullptr;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::array<int, 2> pair{};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
            return fail();
        }
        ours.push_back(pair[0]);
        // Above every number the child's channels take, so that placing one never overwrites
        // another still to be placed.
        theirs.push_back(::fcntl(pair[1], F_DUPFD_CLOEXEC, kFirstChannel + count));
        ::close(pair[1]);
        if (theirs.back() < 0) {
            return fail();
        }
    }
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (std::size_t i = 0; i < count; ++i) {
        ::posix_spawn_file_actions_adddup2(&actions, theirs[i],
                                           kFirstChannel + static_cast<int>(i));
    }
    // The calling thread may block signals (a pool's threads block them all); the child's own
    // handling starts from none blocked.
    sigset_t none{};
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> arguments{options.program, std::string(kHashingChildArgument),
                                       std::to_string(::getpid()), std::to_string(count),
                                       std::to_string(workers)};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::array<char*, 1> emptyEnvironment{nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes,
                                      argv.data(), emptyEnvironment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        return fail();
    }
    CloseAll(theirs);
    return std::make_shared<Child>(pid, std::move(ours));
}

std::shared_ptr<HashingProcess> HashingProcess::Start(Options options) {
    auto first = Child::Spawn(options);
    if (!first) {
        logging::Print("hashing: no child process (" + std::generic_category().message(errno) +
                       "); bcrypt runs in this process");
        return nullptr;
    }
    return std::make_shared<HashingProcess>(Passkey{}, std::move(options), std::move(first));
}

HashingProcess::HashingProcess(Passkey /*unused*/, Options options, std::shared_ptr<Child> first)
    : options_(std::move(options)),
      jobsAtOnce_(std::max(1U, options_.workers) * static_cast<unsigned>(crypto::kBcryptWays)),
      serving_(std::move(first)),
      backOff_(kFirstBackOff) {}

HashingProcess::~HashingProcess() = default;

int HashingProcess::ChildID() {
    const std::scoped_lock guard(lock_);
    return serving_ ? serving_->Pid() : 0;
}

std::size_t HashingProcess::ChildrenStarted() {
    const std::scoped_lock guard(lock_);
    return started_;
}

std::shared_ptr<HashingProcess::Child> HashingProcess::Serving() {
    const std::scoped_lock guard(lock_);
    if (serving_) {
        return serving_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < restartAt_) {
        return nullptr;
    }
    // Spawning copies no memory (the kernel lends the child this address space until it
    // executes), so it holds the lock only briefly. A failed start waits out a back-off too.
    restartAt_ = now + backOff_;
    serving_ = Child::Spawn(options_);
    if (!serving_) {
        logging::Print("hashing: no new child process (" + std::generic_category().message(errno) +
                       "); bcrypt runs in this process");
        return nullptr;
    }
    ++started_;
    logging::Print("hashing: a new child process (" + std::to_string(serving_->Pid()) +
                   ") takes the jobs again");
    return serving_;
}

void HashingProcess::Replace(const std::shared_ptr<Child>& child, std::string_view reason) {
    std::chrono::milliseconds wait{};
    {
        const std::scoped_lock guard(lock_);
        if (serving_ != child) {
            return;  // another job's failure replaced it already
        }
        serving_.reset();
        if (child->Age() >= kLivedLong) {
            backOff_ = kFirstBackOff;
        }
        wait = backOff_;
        restartAt_ = std::chrono::steady_clock::now() + wait;
        backOff_ = std::min(backOff_ * 2, kLongestBackOff);
    }
    // Killing it ends every other job's wait on it at once: their channels see the end.
    if (child->Kill()) {
        logging::Print("hashing: the child process (" + std::to_string(child->Pid()) + ") " +
                       std::string(reason) + "; it was ended, and bcrypt runs in this process " +
                       "until another starts in " + std::to_string(wait.count()) + " ms");
    }
}

template <typename Read>
auto HashingProcess::Ask(std::string_view request, std::uint32_t sequence, int cost,
                         const Read& read) -> decltype(read(std::string_view{}, sequence)) {
    const std::shared_ptr<Child> child = Serving();
    if (!child) {
        return std::nullopt;
    }
    const std::optional<int> channel = child->Borrow();
    if (!channel) {
        return std::nullopt;
    }
    const auto fail = [&](std::string_view reason) {
        Replace(child, reason);
        return std::nullopt;
    };
    ssize_t sent = -1;
    do {
        sent = ::send(*channel, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.size())) {
        return fail("did not take a job (" + std::generic_category().message(errno) + ")");
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto deadline = asked + AnswerTime(cost);
    auto lastProgress = asked;
    unsigned long long lastTicks = StatusOf(child->Pid()).cpuTicks;
    for (;;) {
        pollfd watched{.fd = *channel, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(kLookEvery.count()));
        if (ready > 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            return fail("could not be waited for (" + std::generic_category().message(errno) + ")");
        }
        const ChildStatus status = StatusOf(child->Pid());
        if (status.stoppedOrDead) {
            return fail("was stopped");
        }
        const auto now = std::chrono::steady_clock::now();
        if (status.cpuTicks != lastTicks) {
            lastTicks = status.cpuTicks;
            lastProgress = now;
        } else if (now - lastProgress >= kStillFor) {
            return fail("held a job and used no CPU for " + std::to_string(kStillFor.count()) +
                        " ms");
        }
        if (now >= deadline) {
            return fail("did not answer within " + std::to_string(AnswerTime(cost).count()) +
                        " ms");
        }
    }
    std::array<char, hashing::kMaxAnswer + 1> buffer{};
    ssize_t got = -1;
    do {
        // MSG_TRUNC: the whole message's length, even past the buffer.
        got = ::recv(*channel, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return fail("closed the channel");
    }
    if (static_cast<std::size_t>(got) > buffer.size()) {
        return fail("answered with " + std::to_string(got) + " bytes");
    }
    auto answer = read(std::string_view(buffer.data(), static_cast<std::size_t>(got)), sequence);
    if (!answer) {
        return fail("answered out of turn or out of form");
    }
    child->Return(*channel);
    return answer;
}

std::optional<Result<std::string>> HashingProcess::Hash(std::string_view password) {
    if (password.size() > utils::kMaxPasswordBytes) {
        return std::nullopt;  // refused in process, at no cost
    }
    const std::uint32_t sequence = nextSequence_.fetch_add(1) + 1;
    const SecretBytes request = hashing::HashRequest(sequence, password);
    auto hash = Ask(request.View(), sequence, utils::kBcryptCost, hashing::ReadHashAnswer);
    if (!hash) {
        return std::nullopt;
    }
    return Result<std::string>(std::move(*hash));
}

std::optional<bool> HashingProcess::Check(std::string_view password, std::string_view hash) {
    if (hash.size() > hashing::kMaxHashBytes) {
        return std::nullopt;
    }
    const auto stored = crypto::ReadBcryptHash(hash);
    const int cost = stored ? stored->cost : crypto::kMinBcryptCost;
    const std::uint32_t sequence = nextSequence_.fetch_add(1) + 1;
    const SecretBytes request = hashing::CheckRequest(sequence, password, hash);
    return Ask(request.View(), sequence, cost, hashing::ReadCheckAnswer);
}

}  // namespace talvora::security
