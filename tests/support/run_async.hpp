#pragma once

// Coroutines for tests: an event loop run by a few threads, each task started on its own strand
// (as the database pool expects of its callers) and awaited from the test's thread with a bound.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvora::test {

using namespace std::chrono_literals;

// How long a task may take before the test gives up on it: far beyond anything that works.
inline constexpr std::chrono::milliseconds kTaskLimit = 30s;

namespace detail {

// Stores the task's value where the waiting side finds it. A named coroutine rather than a
// lambda, so the task is a parameter the frame owns.
template <typename T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> task,
                                         std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

}  // namespace detail

// A task started on the loop; Get waits for its value.
template <typename T>
class Pending {
  public:
    Pending(std::future<void> done, std::shared_ptr<std::optional<T>> value)
        : done_(std::move(done)), value_(std::move(value)) {}

    // Whether the task has finished (its value or its exception is there).
    [[nodiscard]] bool Ready() const {
        return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Waits at most `limit` for the task; rethrows what it threw. Throws std::runtime_error when
    // it does not finish in time, so a fault that hangs fails the test instead of the run.
    T Get(std::chrono::milliseconds limit = kTaskLimit) {
        if (done_.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("the task did not finish within " +
                                     std::to_string(limit.count()) + " ms");
        }
        done_.get();
        return std::move(**value_);
    }

  private:
    std::future<void> done_;
    std::shared_ptr<std::optional<T>> value_;
};

// An io_context run by `threads` threads plus a worker pool for blocking jobs. The threads
// start with the first task, so the loop can first be handed to code that runs it itself
// (the start-up database check does).
class AsyncRunner {
  public:
    explicit AsyncRunner(std::size_t threads = 2, std::size_t workers = 2);
    AsyncRunner(const AsyncRunner&) = delete;
    AsyncRunner& operator=(const AsyncRunner&) = delete;
    AsyncRunner(AsyncRunner&&) = delete;
    AsyncRunner& operator=(AsyncRunner&&) = delete;
    ~AsyncRunner();

    [[nodiscard]] boost::asio::io_context& Io() { return io_; }
    [[nodiscard]] boost::asio::any_io_executor Workers() { return workers_.get_executor(); }

    // Starts `task` on a fresh strand of the loop.
    template <typename T>
    Pending<T> Start(boost::asio::awaitable<T> task) {
        StartThreads();
        auto value = std::make_shared<std::optional<T>>();
        auto done = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                          detail::StoreResult(std::move(task), value),
                                          boost::asio::use_future);
        return Pending<T>(std::move(done), std::move(value));
    }

    // Runs `task` to completion and gives its value.
    template <typename T>
    T Run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = kTaskLimit) {
        return Start(std::move(task)).Get(limit);
    }

  private:
    void StartThreads();

    boost::asio::io_context io_;
    boost::asio::thread_pool workers_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
    std::size_t threadCount_;
    std::vector<std::thread> threads_;
};

// Waits, polling every few milliseconds, until `condition` holds or `limit` has passed; returns
// whether it held.
template <typename F>
bool PollUntil(F condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// An I/O context run by one thread of its own, as the server's lanes are.
struct Lane {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::jthread thread{[this] { io.run(); }};
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    Lane(Lane&&) = delete;
    Lane& operator=(Lane&&) = delete;
    ~Lane() {
        work.reset();
        io.stop();
    }
};

}  // namespace talvora::test
