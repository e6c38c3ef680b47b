/*
 * Runs programs as child processes for tests and watches them through files. ChildProcess sends
 * the child's output to files in its working directory, and the waiting methods poll those files
 * and the child's state until a line matches, the child ends or the time runs out. The end of a
 * child is collected once and kept in status_, which the other methods check before they use the
 * process id. StartService builds on this to launch the service and learn its port from its log.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/test_database.hpp"

namespace talvora::test {
namespace {

constexpr auto kPollInterval = 10ms;

[[noreturn]] void ThrowErrno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Exactly one of the two cases fills the result: a child that returned 3 gives exited true and
// code 3, one ended by SIGKILL gives only the signal. Wait and Kill both go through here.
ExitStatus Decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// Owns a posix_spawn_file_actions_t.
class FileActions {
  public:
    FileActions() {
        if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
            ThrowErrno("posix_spawn_file_actions_init", rc);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    FileActions(FileActions&&) = delete;
    FileActions& operator=(FileActions&&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    void Open(int fd, const std::string& path, int flags) {
        // The mode 0644 matters only when `flags` contain O_CREAT. These functions return the
        // error number instead of setting errno, hence the use of rc.
        if (const int rc =
                ::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644);
            rc != 0) {
            ThrowErrno("posix_spawn_file_actions_addopen", rc);
        }
    }
    void Duplicate(int from, int to) {
        if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0) {
            ThrowErrno("posix_spawn_file_actions_adddup2", rc);
        }
    }
    void ChangeDirectory(const std::string& path) {
        if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, path.c_str());
            rc != 0) {
            ThrowErrno("posix_spawn_file_actions_addchdir_np", rc);
        }
    }
    [[nodiscard]] const posix_spawn_file_actions_t* Get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

// A null-terminated array of C strings over `strings`, which must outlive it.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    // The pointers lead into the strings themselves, so `strings` must not be changed or resized
    // while the array is in use. The closing null is how posix_spawn finds the end.
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the name of the directory created.
    std::string pattern = (std::filesystem::temp_directory_path() / "talvora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ThrowErrno("mkdtemp", errno);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + (path_ / name).string());
    }
}

// A file that cannot be opened reads as an empty string, so a poller simply sees no lines yet.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text after the last newline is left out: "a\nb\nc" gives "a" and "b". This keeps a poller from
// matching a line that the child is still writing.
std::vector<std::string> CompleteLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

ChildProcess::ChildProcess(const SpawnOptions& options)
    : stdoutPath_(options.workingDirectory / "stdout.txt"),
      stderrPath_(options.workingDirectory / "stderr.txt") {
    FileActions actions;
    actions.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
    // With a descriptor given, the child's stdout goes there and not to stdout.txt, so the methods
    // that wait for stdout lines do not see it.
    if (options.stdoutDescriptor) {
        actions.Duplicate(*options.stdoutDescriptor, STDOUT_FILENO);
    } else {
        actions.Open(STDOUT_FILENO, stdoutPath_.string(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    }
    actions.Open(STDERR_FILENO, stderrPath_.string(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    // Added after the files are opened, so a relative working directory is not applied twice to
    // their paths. The program starts after this change, so a relative program path is looked up
    // in the new directory.
    actions.ChangeDirectory(options.workingDirectory.string());

    std::vector<std::string> argv{options.program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    // The child gets just these variables and inherits none from the test process.
    std::vector<std::string> envp;
    for (const auto& [name, value] : options.environment) {
        envp.push_back(name + "=" + value);
    }
    auto argvPointers = CStrings(argv);
    auto envpPointers = CStrings(envp);
    if (const int rc = ::posix_spawn(&pid_, options.program.c_str(), actions.Get(), nullptr,
                                     argvPointers.data(), envpPointers.data());
        rc != 0) {
        pid_ = -1;
        ThrowErrno("posix_spawn " + options.program, rc);
    }
}

ChildProcess::~ChildProcess() {
    // Ends and reaps a child that is still uncollected, so no process outlives the test. The check
    // on pid_ matters because kill with -1 would signal every process it may reach.
    if (pid_ > 0 && !status_) {
        Kill();
    }
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A status already collected is returned at once, since a reaped child cannot be waited for
    // again. A time-out of zero still polls once, which the line waiters use to ask whether the
    // child has ended.
    while (!status_) {
        int raw = 0;
        const pid_t rc = ::waitpid(pid_, &raw, WNOHANG);
        if (rc == pid_) {
            status_ = Decode(raw);
            break;
        }
        if (rc < 0 && errno != EINTR) {
            ThrowErrno("waitpid", errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
}

void ChildProcess::Signal(int signal) const {
    // After the child is reaped its process id may belong to another process, so nothing is sent
    // then.
    if (!status_) {
        ::kill(pid_, signal);
    }
}

bool ChildProcess::LimitOpenFiles(unsigned long limit) const {
    // Sets the soft and the hard limit of the running child. Descriptors it already holds stay
    // open, even above the new limit.
    const rlimit both{limit, limit};
    return !status_ && ::prlimit(pid_, RLIMIT_NOFILE, &both, nullptr) == 0;
}

ExitStatus ChildProcess::Kill() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        // Blocks until the child is reaped. If it had ended by itself before the signal, the
        // status tells of that end and not of SIGKILL.
        while (::waitpid(pid_, &raw, 0) < 0) {
            if (errno != EINTR) {
                ThrowErrno("waitpid", errno);
            }
        }
        status_ = Decode(raw);
    }
    return *status_;
}

std::optional<LineMatch> ChildProcess::WaitForLine(const std::filesystem::path& file,
                                                   const std::regex& pattern,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whether the child had ended before this read: then nothing more will come.
        const bool ended = Wait(0ms).has_value();
        // The file is read from its start on each round, so a line written before the call matches
        // too, and the first match in the file wins.
        for (const std::string& line : CompleteLines(ReadFile(file))) {
            std::smatch match;
            if (std::regex_search(line, match, pattern)) {
                LineMatch found{line, {}};
                // Group 0 is the whole match and the captures follow; a capture that took no part
                // becomes an empty string.
                for (const auto& group : match) {
                    found.groups.push_back(group.str());
                }
                return found;
            }
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<LineMatch> ChildProcess::WaitForStdoutLine(const std::regex& pattern,
                                                         std::chrono::milliseconds timeout) {
    return WaitForLine(stdoutPath_, pattern, timeout);
}

std::optional<LineMatch> ChildProcess::WaitForStderrLine(const std::regex& pattern,
                                                         std::chrono::milliseconds timeout) {
    return WaitForLine(stderrPath_, pattern, timeout);
}

std::vector<std::string> ChildProcess::WaitForStdoutLines(const std::regex& pattern,
                                                          std::size_t count,
                                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the read, as in WaitForLine, so that the last output of an ending child
        // is not missed.
        const bool ended = Wait(0ms).has_value();
        std::vector<std::string> found;
        for (std::string& line : StdoutLines()) {
            if (std::regex_search(line, pattern)) {
                found.push_back(std::move(line));
            }
        }
        // The result may hold more than `count` lines, or fewer when the child ended or time ran
        // out, so callers need to check its size.
        if (found.size() >= count || ended || std::chrono::steady_clock::now() >= deadline) {
            return found;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::map<std::string, std::string> ServiceEnvironment(
    const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                   {"LANG", "C.UTF-8"}};
    // Entries in `extra` replace the defaults of the same name, PATH included.
    for (const auto& [name, value] : extra) {
        environment[name] = value;
    }
    return environment;
}

std::map<std::string, std::string> DatabaseEnvironment(const test::TestDatabase& db) {
    return {{"DB_HOST", db.host}, {"DB_PORT", db.port}, {"DB_USER", db.user},
            {"DB_PASSWORD", ""},  {"DB_NAME", db.name}, {"DB_SSLMODE", "disable"}};
}

std::string ServiceBinary() {
    return TALVORA_BINARY;
}

RunningService StartService(const std::filesystem::path& directory,
                            const std::map<std::string, std::string>& environment,
                            std::chrono::milliseconds timeout) {
    RunningService service;
    service.process = std::make_unique<ChildProcess>(SpawnOptions{
        .program = ServiceBinary(),
        .arguments = {},
        .environment = environment,
        .workingDirectory = directory,
    });
    // The greedy ".*:" runs to the last colon, so "http server started on [::]:8080" captures
    // 8080.
    static const std::regex kStarted(R"(http server started on .*:(\d+)$)");
    if (const auto started = service.process->WaitForStdoutLine(kStarted, timeout)) {
        const unsigned long port = std::stoul(started->groups.at(1));
        // The range is checked before the cast, which would otherwise turn 70000 into 4464. With
        // no usable line the port keeps its initial value, and the process is returned all the
        // same.
        if (port > 0 && port <= 65535) {
            service.port = static_cast<std::uint16_t>(port);
        }
    }
    return service;
}

PortBlocker::PortBlocker() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ThrowErrno("socket", errno);
    }
    // With IPV6_V6ONLY off, the one socket takes the port for IPv4 as well as IPv6.
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    // Port 0 lets the system pick a free port; getsockname below writes the chosen one back into
    // `address`.
    address.sin6_port = 0;
    socklen_t length = sizeof address;
    // The sockaddr casts are the socket API's own idiom.
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (::bind(fd_, generic, length) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, generic, &length) != 0) {
        const int error = errno;
        ::close(fd_);
        ThrowErrno("binding a port", error);
    }
    port_ = ntohs(address.sin6_port);
}

PortBlocker::~PortBlocker() {
    ::close(fd_);
}

}  // namespace talvora::test
