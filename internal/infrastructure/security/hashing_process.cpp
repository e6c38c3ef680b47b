#include "internal/infrastructure/security/hashing_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <functional>
#include <system_error>
#include <thread>
#include <variant>

#include "internal/infrastructure/security/background_priority.hpp"
#include "internal/infrastructure/security/hashing_queue.hpp"
#include "internal/platform/log/standard_logger.hpp"
#include "internal/utils/bcrypt_lanes.hpp"
#include "internal/utils/password.hpp"

namespace talvora::security {
namespace {

// One message each way per job, whole (sequenced packets keep a message's bounds):
//   request  'H' | password length (one byte) | password
//            'C' | password length (one byte) | password | stored hash
//   answer   'Y' | new hash, 'N' | error text (hash); 'Y' or 'N' alone (check)
constexpr char kHash = 'H';
constexpr char kCheck = 'C';
constexpr char kYes = 'Y';
constexpr char kNo = 'N';
// Longest stored hash sent to the child; a longer text is no bcrypt hash and is checked (and
// refused) in process.
constexpr std::size_t kMaxHashBytes = 128;
constexpr std::size_t kMaxMessage = 2 + utils::kMaxPasswordBytes + kMaxHashBytes;
// How long after a batch's answers a hashing thread waits for the next full batch: the parent's
// next jobs on those channels come within a few hundred microseconds when it has them.
constexpr std::chrono::microseconds kGatherBatch{2000};
// How often a hashing thread offers its core to others (see Serve).
constexpr std::chrono::microseconds kOfferCoreEvery{100};
// Longest error text of a failed hash passed back (a new hash is 60 characters).
constexpr std::size_t kMaxErrorText = 200;
// Both ends receive into a buffer of kMaxMessage + 1 bytes: a longer packet would be cut.
static_assert(1 + kMaxErrorText <= kMaxMessage, "an answer must fit the receiving buffer");

std::string Reply(char verdict, std::string_view text = {}) {
    std::string reply(1, verdict);
    reply.append(text.substr(0, kMaxErrorText));
    return reply;
}

// A request's work; nullopt when the request is malformed.
std::optional<utils::PasswordWork> ReadRequest(std::string_view request) {
    if (request.size() < 2 || (request[0] != kHash && request[0] != kCheck) ||
        static_cast<unsigned char>(request[1]) > request.size() - 2) {
        return std::nullopt;
    }
    const auto length = static_cast<unsigned char>(request[1]);
    utils::PasswordWork work{.password = request.substr(2, length), .storedHash = std::nullopt};
    if (request[0] == kCheck) {
        work.storedHash = request.substr(2 + length);
    }
    return work;
}

std::string ReplyTo(const utils::PasswordOutcome& outcome) {
    if (const auto* matched = std::get_if<bool>(&outcome)) {
        return Reply(*matched ? kYes : kNo);
    }
    const auto& hash = std::get<Result<std::string>>(outcome);
    return hash ? Reply(kYes, *hash) : Reply(kNo, hash.error().message());
}

// The answers to a batch's requests, in order: together when every request is readable (a
// batch of more than one always is: a malformed request runs alone).
std::vector<std::string> AnswerBatch(const std::vector<HashingQueue::Job>& batch,
                                     const utils::BetweenRounds& betweenRounds) {
    std::vector<std::optional<utils::PasswordWork>> read;
    read.reserve(batch.size());
    for (const HashingQueue::Job& job : batch) {
        read.push_back(ReadRequest(job.request));
    }
    std::vector<std::string> answers;
    if (std::ranges::all_of(read, [](const auto& work) { return work.has_value(); })) {
        std::vector<utils::PasswordWork> works;
        for (const auto& work : read) {
            works.push_back(*work);
        }
        for (const utils::PasswordOutcome& outcome : utils::DoPasswordWork(works, betweenRounds)) {
            answers.push_back(ReplyTo(outcome));
        }
        return answers;
    }
    for (const auto& work : read) {
        answers.push_back(work ? ReplyTo(utils::DoPasswordWork({&*work, 1}, betweenRounds).front())
                               : Reply(kNo, "hashing: malformed request"));
    }
    return answers;
}

// The work factor a request runs under, for batching; nullopt for one that runs alone.
std::optional<int> WorkFactorOf(std::string_view request) {
    const auto work = ReadRequest(request);
    return work ? utils::WorkFactor(*work) : std::nullopt;
}

// The child's reader: takes each channel's jobs into the queue until the parent closes them all.
void Collect(const std::vector<int>& channels, HashingQueue& queue) {
    std::vector<pollfd> watched;
    for (const int channel : channels) {
        watched.push_back({.fd = channel, .events = POLLIN, .revents = 0});
    }
    std::array<char, kMaxMessage + 1> buffer{};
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
                std::string request(buffer.data(), static_cast<std::size_t>(got));
                explicit_bzero(buffer.data(), static_cast<std::size_t>(got));
                const auto factor = WorkFactorOf(request);
                queue.Push(
                    {.channel = entry.fd, .request = std::move(request), .workFactor = factor});
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The parent closed it (given up, or the end). The descriptor stays open, so
                // its number cannot come back for another channel while a job still names it;
                // a job already hashing answers into nothing.
                queue.Forget(entry.fd);
                entry.fd = -1;
            }
        }
        std::erase_if(watched, [](const pollfd& entry) { return entry.fd < 0; });
    }
    queue.Close();
}

// One hashing thread of the child: answers batches until the queue closes. Between rounds it
// offers its core every 100 microseconds, so a request's thread (or a database process serving
// one) that wakes while both cores hash waits at most about that long, not up to a scheduler
// tick.
void Serve(HashingQueue& queue) {
    RunThisThreadInBackground();
    CoreOffers offers(kOfferCoreEvery);
    const utils::BetweenRounds offerCore = [&offers] { offers.OfferIfDue(); };
    for (;;) {
        std::vector<HashingQueue::Job> batch = queue.Take();
        if (batch.empty()) {
            return;
        }
        const std::vector<std::string> answers = AnswerBatch(batch, offerCore);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            static_cast<void>(
                ::send(batch[i].channel, answers[i].data(), answers[i].size(), MSG_NOSIGNAL));
            explicit_bzero(batch[i].request.data(), batch[i].request.size());  // the password
        }
        queue.Answered();
    }
}

// Where the kernel groups the tasks of a session (autogroups), the new session's group runs ten
// nice steps down, as each hashing thread does within it: against the service's own group and
// each database backend's, it takes a core only when they leave one. Raising a nice value needs
// no privilege; where there is no such group (a control group of a service manager instead),
// the threads' own nice value is what ranks them.
void LowerSessionGroup() {
    const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    static_cast<void>(::write(fd, "10", 2));
    ::close(fd);
}

[[noreturn]] void RunChild(pid_t parent, unsigned workers, const std::vector<int>& channels) {
    // Ends with the parent, whatever way it ends; stop signals aimed at the service's process
    // group or cgroup leave the child to end with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(signal, SIG_IGN);
    }
    ::setsid();
    LowerSessionGroup();
    ::prctl(PR_SET_NAME, "talvora-hashing");
    HashingQueue queue(channels.size(), utils::kBcryptLanes, kGatherBatch);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back(Serve, std::ref(queue));
    }
    RunThisThreadInBackground();
    Collect(channels, queue);
    for (std::thread& thread : threads) {
        thread.join();
    }
    ::_exit(0);
}

void CloseAll(const std::vector<int>& fds) {
    for (const int fd : fds) {
        ::close(fd);
    }
}

}  // namespace

std::shared_ptr<HashingProcess> HashingProcess::Start(unsigned workers,
                                                      std::chrono::milliseconds answerWithin) {
    std::vector<int> ours;
    std::vector<int> theirs;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(answerWithin);
    const timeval wait{
        .tv_sec = seconds.count(),
        .tv_usec =
            std::chrono::duration_cast<std::chrono::microseconds>(answerWithin - seconds).count()};
    const auto refuse = [&] {
        logging::Print("hashing: no child process (" + std::generic_category().message(errno) +
                       "); bcrypt runs in this process");
        CloseAll(ours);
        CloseAll(theirs);
        return nullptr;
    };
    for (std::size_t i = 0; i < std::max(1U, workers) * utils::kBcryptLanes; ++i) {
        std::array<int, 2> pair{};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
            return refuse();
        }
        ours.push_back(pair[0]);
        theirs.push_back(pair[1]);
        if (::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            return refuse();
        }
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return refuse();
    }
    if (child == 0) {
        CloseAll(ours);
        RunChild(parent, std::max(1U, workers), theirs);
    }
    CloseAll(theirs);
    return std::make_shared<HashingProcess>(Started{child, std::move(ours)});
}

HashingProcess::HashingProcess(Started started)
    : child_(started.child),
      jobsAtOnce_(static_cast<unsigned>(started.channels.size())),
      free_(std::move(started.channels)) {}

HashingProcess::~HashingProcess() {
    CloseAll(free_);
    // Every job has ended (it holds this object), so every open channel is free; the child
    // finishes the hash it is computing, sees the end and exits.
    ::waitpid(child_, nullptr, 0);
}

std::optional<std::string> HashingProcess::Ask(const std::string& request) {
    int channel = -1;
    {
        const std::scoped_lock guard(lock_);
        if (failed_ || free_.empty()) {
            return std::nullopt;
        }
        channel = free_.back();
        free_.pop_back();
    }
    std::array<char, kMaxMessage + 1> buffer{};
    ssize_t got = -1;
    errno = 0;
    ssize_t sent = -1;
    do {
        sent = ::send(channel, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(request.size())) {
        do {
            got = ::recv(channel, buffer.data(), buffer.size(), 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got <= 0) {
        GiveUp(channel);
        return std::nullopt;
    }
    {
        const std::scoped_lock guard(lock_);
        free_.push_back(channel);
    }
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

void HashingProcess::GiveUp(int channel) {
    // The child is gone, hung or stopped: this channel is done (the child's thread on it ends
    // when it next writes), and a dead child is reaped.
    const int reason = errno;
    ::close(channel);
    ::waitpid(child_, nullptr, WNOHANG);
    {
        // Every other channel would fail the same way, a hung child's only after the whole
        // answer time: later jobs hash in process at once.
        const std::scoped_lock guard(lock_);
        failed_ = true;
    }
    if (!failureTold_.exchange(true)) {
        logging::Print(
            "hashing: the child process did not answer (" +
            (reason != 0 ? std::generic_category().message(reason) : "it closed the channel") +
            "); its jobs hash in this process");
    }
}

std::optional<Result<std::string>> HashingProcess::Hash(std::string_view password) {
    if (password.size() > utils::kMaxPasswordBytes) {
        return std::nullopt;  // refused in process, at no cost
    }
    std::string request{kHash, static_cast<char>(password.size())};
    request.append(password);
    auto answer = Ask(request);
    if (!answer || answer->empty()) {
        return std::nullopt;
    }
    if (answer->front() != kYes) {
        return Result<std::string>(MakeError(answer->substr(1)));
    }
    return Result<std::string>(answer->substr(1));
}

std::optional<bool> HashingProcess::Check(std::string_view password, std::string_view hash) {
    if (hash.size() > kMaxHashBytes) {
        return std::nullopt;
    }
    // Only a password's first bytes count for bcrypt, so the child needs no more of it.
    password = password.substr(0, utils::kMaxPasswordBytes);
    std::string request{kCheck, static_cast<char>(password.size())};
    request.append(password);
    request.append(hash);
    auto answer = Ask(request);
    if (!answer || answer->size() != 1) {
        return std::nullopt;
    }
    return answer->front() == kYes;
}

}  // namespace talvora::security
