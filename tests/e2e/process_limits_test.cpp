// The real binary at the edges of its process: an output pipe whose reader went away, a
// descriptor limit that idle clients use up, and its password-hashing child killed or left
// behind. Each may cost lines, connections or speed for a while, never the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/security/bcrypt_hasher.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

// Whether a fresh client gets the answer every path but sign-up and sign-in gives without a
// token.
bool Serves(std::uint16_t port) {
    try {
        HttpConnection connection("127.0.0.1", port, 2s);
        return connection.Exchange(MakeRequest("GET", "/appointments")).status == 401;
    } catch (const std::exception&) {
        return false;
    }
}

std::string Describe(ChildProcess& child) {
    std::string text = "---- service stdout ----\n" + child.Stdout() +
                       "---- service stderr ----\n" + child.Stderr() + "----\n";
    if (const auto ended = child.Wait(0ms)) {
        text += ended->exited ? "exited with status " + std::to_string(ended->code)
                              : "killed by signal " + std::to_string(ended->signal);
    }
    return text;
}

// Owns a descriptor.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() { Close(); }

    [[nodiscard]] int Get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// Reads from `fd`, appending to `text`, until a line matches `pattern`, for at most
// `timeout`; the pattern's first group.
std::optional<std::string> ReadLineMatching(int fd, const std::regex& pattern,
                                            std::chrono::milliseconds timeout, std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const std::string& line : CompleteLines(text)) {
            std::smatch match;
            if (std::regex_search(line, match, pattern)) {
                return match[1].str();
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// The processes whose parent is `parent`, by their name.
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...: the name may hold spaces, so read after its last ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            children.emplace_back(static_cast<pid_t>(std::stol(name)),
                                  line.substr(open + 1, close - open - 1));
        }
    }
    return children;
}

bool ProcessExists(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A zombie has ended: only its parent's wait is missing.
    return std::getline(stat, line) && line.find(") Z ") == std::string::npos;
}

class ProcessLimitsTest : public test::DatabaseTest {
  protected:
    [[nodiscard]] std::map<std::string, std::string> Environment() const {
        auto environment = ServiceEnvironment(DatabaseEnvironment(Db()));
        environment["JWT_SECRET"] = "test-secret";
        environment["SERVER_PORT"] = "0";
        return environment;
    }

    TempDir dir_;
};

// Standard output is a pipe whose reader closes once the service has started: every later
// request log line fails to be written. Requests are still answered, and standard error says
// once that output is being lost.
TEST_F(ProcessLimitsTest, ClosedOutputPipeCostsLinesNotTheProcess) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Descriptor reader(ends[0]);
    std::optional<ChildProcess> service;
    {
        Descriptor writer(ends[1]);
        service.emplace(SpawnOptions{
            .program = ServiceBinary(),
            .arguments = {},
            .environment = Environment(),
            .workingDirectory = dir_.Path(),
            .stdoutDescriptor = writer.Get(),
        });
    }
    std::string output;
    const auto started =
        ReadLineMatching(reader.Get(), std::regex(R"(started on .*:(\d+)$)"), 15s, output);
    ASSERT_TRUE(started.has_value()) << output << Describe(*service);
    const auto port = static_cast<std::uint16_t>(std::stoul(*started));
    reader.Close();

    constexpr int kRequests = 5;
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_TRUE(Serves(port)) << "request " << i << "\n" << Describe(*service);
    }
    // The log writer thread meets the closed pipe when it writes the batch after the requests.
    static_cast<void>(service->WaitForStderrLine(std::regex("Standard output failed"), 10s));
    EXPECT_FALSE(service->Wait(0ms).has_value()) << Describe(*service);
    int told = 0;
    for (const std::string& line : service->StderrLines()) {
        told += line.find("Standard output failed") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(told, 1) << Describe(*service);
}

// With its descriptors limited, idle clients use them all up: accepting fails and is retried,
// and once those clients leave, the service serves again.
TEST_F(ProcessLimitsTest, ExhaustedDescriptorsComeBack) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    RunningService service = StartService(dir_.Path(), Environment());
    ASSERT_TRUE(service.port.has_value()) << Describe(*service.process);
    // The hard limit too, or the service could raise its soft limit back.
    constexpr unsigned long kLimit = 128;
    ASSERT_TRUE(service.process->LimitOpenFiles(kLimit));
    // One whole connection, closed by the service, before the limit is reached.
    {
        HttpConnection first("127.0.0.1", *service.port);
        const HttpResponse answer =
            first.Exchange(MakeRequest("GET", "/appointments", {"Connection: close"}));
        ASSERT_EQ(answer.status, 401) << Describe(*service.process);
        ASSERT_TRUE(first.PeerClosed());
    }

    {
        std::vector<HttpConnection> idle;
        for (unsigned long i = 0; i < kLimit + 32; ++i) {
            idle.emplace_back("127.0.0.1", *service.port);
        }
        const auto failing = service.process->WaitForStdoutLine(
            std::regex("^http: Accept error: Too many open files; retrying in"), 20s);
        EXPECT_TRUE(failing.has_value()) << "the limit was never reached\n"
                                         << Describe(*service.process);
        // A while of failing and retrying while they stay.
        std::this_thread::sleep_for(300ms);
        ASSERT_FALSE(service.process->Wait(0ms).has_value()) << Describe(*service.process);
        // Accepting stops short of the last few descriptors (it can take the last one only for
        // the moment before its next attempt fails).
        const auto open =
            std::distance(std::filesystem::directory_iterator(
                              "/proc/" + std::to_string(service.process->Pid()) + "/fd"),
                          std::filesystem::directory_iterator());
        EXPECT_LE(open, static_cast<long>(kLimit) - 4) << "descriptors open";
    }
    EXPECT_TRUE(test::PollUntil([&] { return Serves(*service.port); }, 15s))
        << "not serving after the idle clients left\n"
        << Describe(*service.process);
    EXPECT_FALSE(service.process->Wait(0ms).has_value()) << Describe(*service.process);
}

HttpResponse Post(std::uint16_t port, std::string_view target, std::string_view body) {
    HttpConnection connection("127.0.0.1", port);
    return connection.Exchange(
        MakeRequest("POST", target, {"Content-Type: application/json"}, body));
}

// The service's hashing child, once there is one (it takes a moment to name itself).
std::optional<pid_t> HashingChildOf(pid_t service, std::chrono::milliseconds within) {
    std::optional<pid_t> found;
    test::PollUntil(
        [&] {
            for (const auto& [pid, name] : ChildrenOf(service)) {
                if (name == "talvora-hashing") {
                    found = pid;
                    return true;
                }
            }
            return false;
        },
        within);
    return found;
}

int LinesWith(ChildProcess& process, std::string_view text) {
    int count = 0;
    for (const std::string& line : process.StderrLines()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Passwords are hashed in a child process that holds no setting: it is there while the
// service runs and ends with it, however the service ends.
TEST_F(ProcessLimitsTest, HashingChildHoldsNoSettingAndEndsWithTheService) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    RunningService service = StartService(dir_.Path(), Environment());
    ASSERT_TRUE(service.port.has_value()) << Describe(*service.process);
    const auto children = ChildrenOf(service.process->Pid());
    ASSERT_EQ(children.size(), 1U);
    const auto hashing = HashingChildOf(service.process->Pid(), 5s);
    ASSERT_TRUE(hashing.has_value()) << Describe(*service.process);
    // Readable here only because the tests may run as root: the child is not dumpable, so its
    // environment is closed to every other user.
    std::ifstream environ("/proc/" + std::to_string(*hashing) + "/environ");
    if (environ) {
        const std::string text{std::istreambuf_iterator<char>(environ), {}};
        EXPECT_EQ(text, "") << "the hashing child holds settings";
    }
    std::ifstream serviceEnviron("/proc/" + std::to_string(service.process->Pid()) + "/environ");
    const std::string serviceText{std::istreambuf_iterator<char>(serviceEnviron), {}};
    EXPECT_NE(serviceText.find("JWT_SECRET=test-secret"), std::string::npos)
        << "the check above shows nothing";

    // A second service, killed outright: its child must not outlive it.
    RunningService another = StartService(dir_.Path(), Environment());
    ASSERT_TRUE(another.port.has_value()) << Describe(*another.process);
    const auto anotherChild = HashingChildOf(another.process->Pid(), 5s);
    ASSERT_TRUE(anotherChild.has_value());
    another.process->Signal(SIGKILL);
    ASSERT_TRUE(another.process->Wait(5s).has_value());
    EXPECT_TRUE(test::PollUntil([&] { return !ProcessExists(*anotherChild); }, 5s))
        << "the hashing child outlived its service";
}

// A hashing child that is killed, stopped, hung or answers out of turn costs a few seconds of
// sign-ins at most, never their answers: the service ends it, hashes in its own process
// meanwhile, says so once, and a new child serves after a short back-off. A fault in the
// child's interleave found by its self-test sends its hashes to the one-at-a-time path.
TEST_F(ProcessLimitsTest, HashingChildIsReplacedAndSignInsOutliveIt) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    RunningService service = StartService(dir_.Path(), Environment());
    ASSERT_TRUE(service.port.has_value()) << Describe(*service.process);
    const std::string account = R"({"email":"child@example.com","password":"s3cret!"})";
    const std::string wrong = R"({"email":"child@example.com","password":"s3cret?"})";
    ASSERT_EQ(Post(*service.port, "/register",
                   R"({"name":"Ana","email":"child@example.com","password":"s3cret!"})")
                  .status,
              201)
        << Describe(*service.process);

    struct Case {
        const char* what;
        int signal;
        bool replaced;
    };
    const Case cases[] = {{"killed", SIGKILL, true},
                          {"stopped", SIGSTOP, true},
                          {"answering out of turn", SIGUSR1, true},
                          {"hung", SIGRTMIN, true},
                          {"with a faulty lane", SIGUSR2, false}};
    int replacements = 0;
    for (const Case& c : cases) {
        const auto child = HashingChildOf(service.process->Pid(), 10s);
        ASSERT_TRUE(child.has_value()) << c.what << "\n" << Describe(*service.process);
        ASSERT_EQ(::kill(*child, c.signal), 0) << c.what;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(Post(*service.port, "/login", account).status, 200)
                << c.what << ", attempt " << attempt;
            EXPECT_EQ(Post(*service.port, "/login", wrong).status, 401)
                << c.what << ", attempt " << attempt;
            // Far below the 30 s a stopped child used to cost; the rest is two hashes, which
            // on a host busy with other work take seconds at the hashing's low priority.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s) << c.what;
        }
        if (!c.replaced) {
            EXPECT_TRUE(service.process
                            ->WaitForStderrLine(
                                std::regex("bcrypt lanes failed their known-answer test"), 5s)
                            .has_value())
                << Describe(*service.process);
            EXPECT_EQ(HashingChildOf(service.process->Pid(), 0ms), child) << c.what;
            continue;
        }
        ++replacements;
        EXPECT_TRUE(test::PollUntil([&] { return !ProcessExists(*child); }, 5s))
            << c.what << ": the failed child was not ended and reaped";
        // Sign-ins bring the new child in once the back-off is over.
        EXPECT_TRUE(test::PollUntil(
            [&] {
                static_cast<void>(Post(*service.port, "/login", wrong));
                const auto next = HashingChildOf(service.process->Pid(), 0ms);
                return next && *next != *child;
            },
            10s))
            << c.what << ": no new child\n"
            << Describe(*service.process);
        EXPECT_EQ(LinesWith(*service.process, "takes the jobs again"), replacements)
            << Describe(*service.process);
    }
    EXPECT_EQ(LinesWith(*service.process, "bcrypt runs in this process until another starts"),
              replacements)
        << Describe(*service.process);
    EXPECT_EQ(Post(*service.port, "/login", account).status, 200);
    EXPECT_FALSE(service.process->Wait(0ms).has_value()) << Describe(*service.process);
}

// A flood of registrations past the password queue's bound: those that find it full are
// answered 503 at once with Retry-After and store nothing; every other one is registered. It
// costs the bound's number of hashes: about three seconds on an idle host, minutes on one whose
// cores other work keeps busy (the hashing runs ten nice steps down).
TEST_F(ProcessLimitsTest, RegistrationsPastThePasswordQueueAreAnswered503) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    RunningService service = StartService(dir_.Path(), Environment());
    ASSERT_TRUE(service.port.has_value()) << Describe(*service.process);
    // The service sees the cores these tests see.
    const std::size_t flood =
        security::HashingQueueLimit(std::thread::hardware_concurrency()) + 100;
    std::vector<HttpConnection> connections;
    for (std::size_t i = 0; i < flood; ++i) {
        connections.emplace_back("127.0.0.1", *service.port, 300s);
    }
    for (std::size_t i = 0; i < flood; ++i) {
        connections[i].Send(MakeRequest("POST", "/register", {"Content-Type: application/json"},
                                        R"({"name":"Ana","email":"flood)" + std::to_string(i) +
                                            R"(@example.com","password":"s3cret!"})"));
    }
    int registered = 0;
    int refused = 0;
    for (HttpConnection& connection : connections) {
        const HttpResponse answer = connection.ReadResponse();
        if (answer.status == 201) {
            ++registered;
            continue;
        }
        ++refused;
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(answer.body, "{\"error\":\"server busy\"}\n");
        EXPECT_EQ(answer.Header("Retry-After"), "3");
    }
    EXPECT_GT(refused, 0) << "the flood never met the bound";
    EXPECT_GT(registered, 0);
    SideConnection side(Db().ConnInfo());
    EXPECT_EQ(side.Int("SELECT count(*) FROM patient WHERE email LIKE 'flood%'"), registered);
    EXPECT_FALSE(service.process->Wait(0ms).has_value()) << Describe(*service.process);
}

// A stored hash far above the service's own cost is never worked through: its check fails
// with the usual answer at once, and the standard logger says why.
TEST_F(ProcessLimitsTest, AStoredHashOfTooHighACostFailsTheSignIn) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    RunningService service = StartService(dir_.Path(), Environment());
    ASSERT_TRUE(service.port.has_value()) << Describe(*service.process);
    ASSERT_EQ(Post(*service.port, "/register",
                   R"({"name":"Ana","email":"costly@example.com","password":"s3cret!"})")
                  .status,
              201);
    SideConnection side(Db().ConnInfo());
    side.Exec(
        "UPDATE patient SET password = '$2a$31$' || substr(password, 8) "
        "WHERE email = 'costly@example.com'");
    const auto asked = std::chrono::steady_clock::now();
    const HttpResponse answer =
        Post(*service.port, "/login", R"({"email":"costly@example.com","password":"s3cret!"})");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, std::string(R"({"error":"invalid credentials"})") + "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(LinesWith(*service.process, "asks for cost 31, above the highest checked (16)"), 1)
        << Describe(*service.process);
    EXPECT_EQ(LinesWith(*service.process, "hashing: the child process"), 0)
        << "the child was not at fault";
}

}  // namespace
}  // namespace talvora::test
