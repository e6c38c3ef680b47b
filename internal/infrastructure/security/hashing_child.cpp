#include "internal/infrastructure/security/hashing_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/security/background_priority.hpp"
#include "internal/infrastructure/security/hashing_protocol.hpp"
#include "internal/infrastructure/security/hashing_queue.hpp"
#include "internal/platform/crypto/bcrypt_interleaved.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/platform/text/parse_int.hpp"

namespace talvora::security {
namespace {

// How long after a batch's answers a hashing thread waits for the next full batch: the parent's
// next jobs on those channels come within a few hundred microseconds when it has them.
constexpr std::chrono::microseconds kGatherBatch{2000};
// How often a hashing thread offers its core to others (see Serve).
constexpr std::chrono::microseconds kOfferCoreEvery{100};
// The interleave checks its arithmetic again after this many jobs (the test takes about 1 ms).
constexpr unsigned kSelfTestEvery = 4096;
constexpr int kFirstChannel = 3;

// What the hashing threads share, besides the queue.
struct Interleave {
    std::atomic<bool> trusted{true};  // false once a self-test failed: nettle hashes alone
    std::atomic<unsigned> jobs{0};
};

// Test hooks, set from signal handlers (the child is non-dumpable, so a signal is the only
// way in from outside; whoever may send one may as well stop or kill the child). SIGUSR1: the
// next answer carries a wrong sequence number, which the parent must take for a failure.
// SIGUSR2: the next self-test sees one way corrupted. SIGRTMIN: the hashing threads hang
// without using CPU, as a deadlocked child would.
std::atomic<bool> answerWrongSequence{false};  // NOLINT: written by a signal handler
std::atomic<bool> corruptSelfTest{false};      // NOLINT: written by a signal handler
std::atomic<bool> hang{false};                 // NOLINT: written by a signal handler
static_assert(std::atomic<bool>::is_always_lock_free);

void OnTestSignal(int signal) {
    if (signal == SIGUSR1) {
        answerWrongSequence.store(true);
    } else if (signal == SIGUSR2) {
        corruptSelfTest.store(true);
    } else {
        hang.store(true);
    }
}

// Runs the known-answer test; on a failure the interleave is used no more.
void SelfTest(Interleave& interleave) {
    const bool corrupt = corruptSelfTest.exchange(false);
    if (!crypto::BcryptInterleavePassesSelfTest(corrupt ? std::optional<std::size_t>(2)
                                                        : std::nullopt) &&
        interleave.trusted.exchange(false)) {
        logging::Print(
            "hashing: the bcrypt lanes failed their known-answer test; passwords hash one at a "
            "time from now on");
    }
}

// The answers to a batch's requests, in order: side by side when the interleave is trusted and
// every request is readable (a batch of more than one always is: a malformed one runs alone).
std::vector<std::string> AnswerBatch(const std::vector<HashingQueue::Job>& batch,
                                     const Interleave& interleave,
                                     const crypto::BetweenRounds& betweenRounds) {
    std::vector<std::optional<hashing::Request>> read;
    read.reserve(batch.size());
    for (const HashingQueue::Job& job : batch) {
        read.push_back(hashing::ReadRequest(job.request.View()));
    }
    std::vector<std::string> answers;
    if (interleave.trusted &&
        std::ranges::all_of(read, [](const auto& r) { return r.has_value(); })) {
        std::vector<crypto::PasswordWork> works;
        for (const auto& request : read) {
            works.push_back(request->work);
        }
        const auto outcomes = crypto::DoPasswordWork(works, betweenRounds);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            answers.push_back(hashing::Answer(read[i]->sequence, outcomes[i]));
        }
        return answers;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& request = read[i];
        answers.push_back(
            request ? hashing::Answer(
                          request->sequence,
                          crypto::DoPasswordWork({&request->work, 1}, betweenRounds).front())
                    : hashing::Refusal(0));
    }
    return answers;
}

// The work factor a request runs under, for batching; nullopt for one that runs alone.
std::optional<int> WorkFactorOf(std::string_view request) {
    const auto read = hashing::ReadRequest(request);
    return read ? crypto::WorkFactor(read->work) : std::nullopt;
}

// The child's reader: takes each channel's jobs into the queue until the parent closes them all.
void Collect(const std::vector<int>& channels, HashingQueue& queue) {
    std::vector<pollfd> watched;
    for (const int channel : channels) {
        watched.push_back({.fd = channel, .events = POLLIN, .revents = 0});
    }
    std::array<char, hashing::kMaxRequest + 1> buffer{};
    while (!watched.empty()) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (pollfd& entry : watched) {
            if (entry.revents == 0) {
                continue;
            }
            const ssize_t got = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                SecretBytes request(static_cast<std::size_t>(got));
                request.Append({buffer.data(), static_cast<std::size_t>(got)});
                explicit_bzero(buffer.data(), static_cast<std::size_t>(got));
                const auto factor = WorkFactorOf(request.View());
                queue.Push(
                    {.channel = entry.fd, .request = std::move(request), .workFactor = factor});
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The parent closed it (the end). The descriptor stays open, so its number
                // cannot come back for another channel while a job still names it; a job
                // already hashing answers into nothing.
                queue.Forget(entry.fd);
                entry.fd = -1;
            }
        }
        std::erase_if(watched, [](const pollfd& entry) { return entry.fd < 0; });
    }
    queue.Close();
}

void Send(int channel, std::string answer) {
    if (answerWrongSequence.exchange(false) && !answer.empty()) {
        answer.front() = static_cast<char>(answer.front() + 1);
    }
    static_cast<void>(::send(channel, answer.data(), answer.size(), MSG_NOSIGNAL));
}

// One hashing thread of the child: answers batches until the queue closes. Between rounds it
// offers its core every 100 microseconds, so a request's thread (or a database process serving
// one) that wakes while both cores hash waits at most about that long, not up to a scheduler
// tick.
void Serve(HashingQueue& queue, Interleave& interleave) {
    RunThisThreadInBackground();
    CoreOffers offers(kOfferCoreEvery);
    const crypto::BetweenRounds offerCore = [&offers] { offers.OfferIfDue(); };
    for (;;) {
        std::vector<HashingQueue::Job> batch = queue.Take();
        if (batch.empty()) {
            return;
        }
        while (hang) {
            ::pause();
        }
        const unsigned before = interleave.jobs.fetch_add(static_cast<unsigned>(batch.size()));
        if (corruptSelfTest ||
            before / kSelfTestEvery != (before + batch.size()) / kSelfTestEvery) {
            SelfTest(interleave);
        }
        std::vector<std::string> answers = AnswerBatch(batch, interleave, offerCore);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Send(batch[i].channel, std::move(answers[i]));
            batch[i].request.Wipe();
        }
        queue.Answered();
    }
}

// Where the kernel groups the tasks of a session (autogroups), the new session's group runs ten
// nice steps down, as each hashing thread does within it: against the service's own group and
// each database backend's, it takes a core only when they leave one. Raising a nice value needs
// no privilege; where there is no such group (a control group of a service manager instead),
// the threads' own nice value is what ranks them.
// `autogroup` is /proc/self/autogroup, opened while the process could still open it (see
// RunHashingChild); the write applies to the session group the process is in by then.
void LowerSessionGroup(int autogroup) {
    if (autogroup < 0) {
        return;
    }
    static_cast<void>(::write(autogroup, "10", 2));
    ::close(autogroup);
}

// Nothing of this process's memory may reach a core file or another process of the same user:
// it holds passwords.
void KeepMemoryPrivate() {
    ::prctl(PR_SET_DUMPABLE, 0);
    const rlimit none{.rlim_cur = 0, .rlim_max = 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void ListenForTestSignals() {
    struct sigaction action {};
    action.sa_handler = OnTestSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGUSR2, &action, nullptr);
    ::sigaction(SIGRTMIN, &action, nullptr);
}

std::optional<long> Argument(int argc, char** argv, int at, long lowest, long highest) {
    if (at >= argc) {
        return std::nullopt;
    }
    const auto value = text::ParseInt64(argv[at]);
    if (!value || *value < lowest || *value > highest) {
        return std::nullopt;
    }
    return static_cast<long>(*value);
}

}  // namespace

int RunHashingChild(int argc, char** argv) {
    // Opened before the process turns non-dumpable: its /proc files are root's from then on,
    // and a service running as another user could no longer open this one to lower its group.
    const int autogroup = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    KeepMemoryPrivate();
    constexpr long kMostChannels = 1024;
    const auto parent = Argument(argc, argv, 2, 1, std::numeric_limits<pid_t>::max());
    const auto channelCount = Argument(argc, argv, 3, 1, kMostChannels);
    const auto workers = Argument(argc, argv, 4, 1, kMostChannels);
    if (!parent || !channelCount || !workers) {
        logging::Print("hashing: the hashing child was started without its arguments");
        return 2;
    }
    // Ends with the parent's thread that started it, whatever way it ends; stop signals aimed
    // at the service's process group or cgroup leave the child to end with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != *parent) {
        return 0;
    }
    ::setsid();
    LowerSessionGroup(autogroup);
    ::close_range(static_cast<unsigned>(kFirstChannel + *channelCount), ~0U, 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        std::signal(signal, SIG_IGN);
    }
    ListenForTestSignals();
    ::prctl(PR_SET_NAME, "talvora-hashing");
    std::vector<int> channels;
    for (long i = 0; i < *channelCount; ++i) {
        channels.push_back(kFirstChannel + static_cast<int>(i));
    }
    Interleave interleave;
    SelfTest(interleave);
    HashingQueue queue(channels.size(), crypto::kBcryptWays, kGatherBatch);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(*workers));
    for (long i = 0; i < *workers; ++i) {
        threads.emplace_back(Serve, std::ref(queue), std::ref(interleave));
    }
    RunThisThreadInBackground();
    Collect(channels, queue);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

}  // namespace talvora::security
