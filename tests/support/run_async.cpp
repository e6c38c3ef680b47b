#include "support/run_async.hpp"

namespace talvora::test {

AsyncRunner::AsyncRunner(std::size_t threads, std::size_t workers)
    : io_(static_cast<int>(threads)), workers_(workers), threadCount_(threads) {}

AsyncRunner::~AsyncRunner() {
    keep_.reset();
    // Whatever a failed test left waiting would keep the loop alive for ever.
    io_.stop();
    for (auto& thread : threads_) {
        thread.join();
    }
    workers_.join();
}

void AsyncRunner::StartThreads() {
    if (!threads_.empty()) {
        return;
    }
    io_.restart();
    keep_.emplace(io_.get_executor());
    for (std::size_t i = 0; i < threadCount_; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

}  // namespace talvora::test
