#pragma once

// Child processes for end-to-end tests: the service binary started with an explicit environment
// and working directory, its output captured to files, every wait bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace talvora::test {
struct TestDatabase;
}  // namespace talvora::test

namespace talvora::test {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

    // Writes `content` to `name` inside the directory.
    void WriteFile(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Splits text into its complete lines (each ended by "\n"), without the line feeds.
std::vector<std::string> CompleteLines(const std::string& text);

struct SpawnOptions {
    std::string program;
    std::vector<std::string> arguments;              // after argv[0], which is `program`
    std::map<std::string, std::string> environment;  // the child's whole environment
    std::filesystem::path workingDirectory;          // also where stdout.txt and stderr.txt go
    // When set, standard output goes to this descriptor (say, a pipe's writing end) instead of
    // stdout.txt; the caller keeps and closes its own copy.
    std::optional<int> stdoutDescriptor = std::nullopt;
};

// How a child ended.
struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise killed by `signal`
    int code = 0;
    int signal = 0;

    [[nodiscard]] bool ExitedWith(int expected) const { return exited && code == expected; }
};

// The text a regular expression matched in an output line: the line and its groups.
struct LineMatch {
    std::string line;
    std::vector<std::string> groups;  // groups[0] is the whole match
};

// A started child. Standard input reads /dev/null; standard output and standard error go to
// files in the working directory. The destructor kills a child still running and reaps it.
class ChildProcess {
  public:
    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(const SpawnOptions& options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t Pid() const { return pid_; }

    // The exit status once the child has ended, waiting at most `timeout`.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
    // Sends `signal` to a child still running.
    void Signal(int signal) const;
    // Sets both the soft and the hard limit on the child's open descriptors (prlimit(2)), so
    // that it cannot raise its soft limit past `limit`; false when the kernel refused.
    bool LimitOpenFiles(unsigned long limit) const;
    // Kills the child (SIGKILL) and reaps it.
    ExitStatus Kill();

    [[nodiscard]] std::string Stdout() const { return ReadFile(stdoutPath_); }
    [[nodiscard]] std::string Stderr() const { return ReadFile(stderrPath_); }
    [[nodiscard]] std::vector<std::string> StdoutLines() const { return CompleteLines(Stdout()); }
    [[nodiscard]] std::vector<std::string> StderrLines() const { return CompleteLines(Stderr()); }

    // The first complete output line `pattern` matches (std::regex_search), waiting at most
    // `timeout`; gives up early once the child has ended and the line is not there.
    std::optional<LineMatch> WaitForStdoutLine(const std::regex& pattern,
                                               std::chrono::milliseconds timeout = 10s);
    std::optional<LineMatch> WaitForStderrLine(const std::regex& pattern,
                                               std::chrono::milliseconds timeout = 10s);
    // Waits until standard output holds at least `count` complete lines that `pattern` matches;
    // returns all such lines seen (fewer on time-out).
    std::vector<std::string> WaitForStdoutLines(const std::regex& pattern, std::size_t count,
                                                std::chrono::milliseconds timeout = 10s);

  private:
    std::optional<LineMatch> WaitForLine(const std::filesystem::path& file,
                                         const std::regex& pattern,
                                         std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::filesystem::path stdoutPath_;
    std::filesystem::path stderrPath_;
};

// A minimal environment for the service: PATH and LANG only, plus `extra` (which wins).
std::map<std::string, std::string> ServiceEnvironment(
    const std::map<std::string, std::string>& extra = {});

// The service's database variables (DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME,
// DB_SSLMODE) for the test database, to merge into a ServiceEnvironment.
std::map<std::string, std::string> DatabaseEnvironment(const test::TestDatabase& db);

// The built service binary.
std::string ServiceBinary();

// The service started in `directory` with `environment`, and the port it reports on standard
// output once it listens.
struct RunningService {
    std::unique_ptr<ChildProcess> process;
    std::optional<std::uint16_t> port;  // none when the start-up line never came
};
RunningService StartService(const std::filesystem::path& directory,
                            const std::map<std::string, std::string>& environment,
                            std::chrono::milliseconds timeout = 15s);

// A TCP port bound and listening on every address (IPv6 with IPv4 mapped) for as long as the
// object lives, so that nobody else can bind it.
class PortBlocker {
  public:
    PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    PortBlocker(PortBlocker&&) = delete;
    PortBlocker& operator=(PortBlocker&&) = delete;
    ~PortBlocker();

    [[nodiscard]] std::uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace talvora::test
