#include "internal/platform/log/line_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/log/output.hpp"
#include "internal/platform/log/standard_logger.hpp"

namespace talvora::logging {
namespace {

using namespace std::chrono_literals;

class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(Pipe&&) = delete;
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    [[nodiscard]] int ReadEnd() const { return fds_[0]; }
    [[nodiscard]] int WriteEnd() const { return fds_[1]; }
    void CloseRead() { Close(fds_[0]); }
    void CloseWrite() { Close(fds_[1]); }

    // Everything until every write end is closed.
    [[nodiscard]] std::string ReadToEnd() const {
        std::string all;
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::read(fds_[0], buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return all;
            }
            all.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

  private:
    static void Close(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    std::array<int, 2> fds_{-1, -1};
};

std::string LineOf(int producer, int index) {
    return "producer " + std::to_string(producer) + " line " + std::to_string(index) + " " +
           std::string(static_cast<std::size_t>(index % 97), 'x') + "\n";
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    return lines;
}

// Every line of every producer, each whole, each producer's in the order it pushed them.
void ExpectEveryLineInOrder(const std::string& text, int producers, int perProducer) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line was cut";
    std::vector<int> next(static_cast<std::size_t>(producers), 0);
    for (const std::string& line : SplitLines(text)) {
        int producer = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "producer %d line %d", &producer, &index), 2) << line;
        ASSERT_GE(producer, 0);
        ASSERT_LT(producer, producers);
        auto& expected = next[static_cast<std::size_t>(producer)];
        ASSERT_EQ(index, expected) << "producer " << producer << " lost or reordered a line";
        ASSERT_EQ(line, LineOf(producer, index)) << "a line was torn or mixed with another";
        ++expected;
    }
    for (int p = 0; p < producers; ++p) {
        EXPECT_EQ(next[static_cast<std::size_t>(p)], perProducer) << "producer " << p;
    }
}

TEST(LineQueue, KeepsEveryLineWholeAndInOrderUnderManyProducers) {
    constexpr int kProducers = 8;
    constexpr int kLines = 3000;
    Pipe pipe;
    std::string received;
    std::thread reader([&] { received = pipe.ReadToEnd(); });
    {
        // A small queue, so that producers also wait for room and the writer sees many batches.
        LineQueue queue(pipe.WriteEnd(), 4096, nullptr);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&queue, p] {
                for (int i = 0; i < kLines; ++i) {
                    queue.Push(LineOf(p, i));
                }
            });
        }
        for (std::thread& t : producers) {
            t.join();
        }
    }  // the queue's end writes what is left
    pipe.CloseWrite();
    reader.join();
    ExpectEveryLineInOrder(received, kProducers, kLines);
}

TEST(LineQueue, ProducerWaitsWhileTheQueueIsFullAndLosesNothing) {
    constexpr std::size_t kCapacity = 2048;
    constexpr int kLines = 2000;  // far more than the pipe and the queue hold together
    Pipe pipe;
    const int pipeBytes = ::fcntl(pipe.WriteEnd(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipeBytes, 0);
    LineQueue queue(pipe.WriteEnd(), kCapacity, nullptr);
    std::atomic<std::size_t> bytesPushed{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kLines; ++i) {
            std::string line = LineOf(0, i);
            const std::size_t size = line.size();
            queue.Push(std::move(line));
            bytesPushed += size;
        }
        done = true;
    });
    // Nobody reads yet: wait until the producer stops making progress.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 5 && !done;) {
        std::this_thread::sleep_for(20ms);
        const std::size_t now = bytesPushed;
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    EXPECT_FALSE(done) << "every line was taken with no reader: the queue is not bounded";
    // What the pipe holds, the batch the writer is stuck on, and a full queue, and no more.
    EXPECT_LE(seen, static_cast<std::size_t>(pipeBytes) + 2 * kCapacity + 200);

    std::string received;
    std::thread reader([&] { received = pipe.ReadToEnd(); });
    producer.join();
    queue.Flush();
    pipe.CloseWrite();
    reader.join();
    ExpectEveryLineInOrder(received, 1, kLines);
}

TEST(LineQueue, FlushReturnsOnceEveryEarlierLineIsWritten) {
    Pipe pipe;
    LineQueue queue(pipe.WriteEnd(), 1 << 20, nullptr);
    for (int i = 0; i < 100; ++i) {
        queue.Push(LineOf(0, i));
    }
    queue.Flush();
    // Whatever the pipe holds now was written before Flush returned.
    ASSERT_EQ(::fcntl(pipe.ReadEnd(), F_SETFL, O_NONBLOCK), 0);
    std::string now;
    std::array<char, 65536> buffer{};
    for (ssize_t n = 0; (n = ::read(pipe.ReadEnd(), buffer.data(), buffer.size())) > 0;) {
        now.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ExpectEveryLineInOrder(now, 1, 100);
}

TEST(LineQueue, ARefusedWriteIsToldAndLaterLinesDoNotHang) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.CloseRead();
    std::atomic<int> failures{0};
    std::string firstFailure;
    LineQueue queue(pipe.WriteEnd(), 256, [&](const Error& error) {
        if (failures++ == 0) {
            firstFailure = error.message();
        }
    });
    for (int i = 0; i < 200; ++i) {
        queue.Push(LineOf(0, i));
    }
    queue.Flush();
    EXPECT_GE(failures.load(), 1);
    EXPECT_NE(firstFailure.find("Broken pipe"), std::string::npos) << firstFailure;
}

// The process's own standard output: every line handed over before the process ends is out,
// whichever way it ends.
struct ExitPath {
    std::string_view name;
    bool parentLoggedFirst;  // the parent's writer thread exists when the child is forked
    void (*end)();
    int expectedStatus;  // exit status, or minus the signal
};

void ExitNormally() {
    std::exit(0);
}
void FailAtStart() {
    Fatal("Failed to load configuration: test");
}
void TerminateUncaught() {
    std::terminate();
}
void FlushThenQuickExit() {
    FlushStdout();
    std::_Exit(0);
}

TEST(StdoutQueue, EveryLineIsOutWhenTheProcessEnds) {
    constexpr int kLines = 20000;
    const auto paths = std::to_array<ExitPath>({
        {"exit", false, ExitNormally, 0},
        {"exit after the parent logged", true, ExitNormally, 0},
        {"fatal start-up error", false, FailAtStart, 1},
        {"uncaught exception", true, TerminateUncaught, -SIGABRT},
        {"graceful stop", false, FlushThenQuickExit, 0},
    });
    for (const ExitPath& path : paths) {
        SCOPED_TRACE(std::string(path.name));
        if (path.parentLoggedFirst) {
            WriteStdout("(the test process's own line, before forking)\n");
            // The parent's writer must be running before the fork: forked while that thread is
            // still starting (allocating its sanitizer state), the child inherits the
            // allocator's lock held and hangs in the sanitizer build.
            FlushStdout();
        }
        Pipe out;
        Pipe err;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCore{};
            ::setrlimit(RLIMIT_CORE, &noCore);  // the abort is expected
            ::dup2(out.WriteEnd(), STDOUT_FILENO);
            ::dup2(err.WriteEnd(), STDERR_FILENO);
            for (int i = 0; i < kLines; ++i) {
                WriteStdout(LineOf(0, i));
            }
            path.end();
            std::_Exit(99);
        }
        out.CloseWrite();
        err.CloseWrite();
        std::string stderrText;
        std::thread errReader([&] { stderrText = err.ReadToEnd(); });
        const std::string received = out.ReadToEnd();
        errReader.join();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const int ended = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        EXPECT_EQ(ended, path.expectedStatus) << stderrText;
        ExpectEveryLineInOrder(received, 1, kLines);
    }
}

}  // namespace
}  // namespace talvora::logging
