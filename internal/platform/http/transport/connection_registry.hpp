#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace talvora::http {

// The server's open connections, so that a stop can close those waiting for a request and let
// the others finish their answer first. Counts are read by the operations listener.
class ConnectionRegistry {
  public:
    // One connection's presence. `socket` and `idle` are touched only on the
    // connection's own executor (its I/O context, which one thread runs).
    struct Entry {
        boost::asio::any_io_executor executor;
        boost::asio::ip::tcp::socket* socket = nullptr;
        bool idle = false;  // waiting for the first byte of its next request
    };

    std::shared_ptr<Entry> Join(boost::asio::ip::tcp::socket& socket);
    void Leave(const std::shared_ptr<Entry>& entry);

    void RequestStarted() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
    void RequestFinished() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }

    [[nodiscard]] std::size_t Open() const;
    [[nodiscard]] std::size_t InFlight() const { return inFlight_.load(std::memory_order_relaxed); }
    [[nodiscard]] bool Draining() const { return draining_.load(std::memory_order_acquire); }

    // From now on every connection closes after its current answer; those waiting for a
    // request are closed now. Safe from any thread.
    void Drain();

  private:
    mutable std::mutex lock_;
    std::unordered_map<const Entry*, std::shared_ptr<Entry>> entries_;
    std::atomic<std::size_t> inFlight_{0};
    std::atomic<bool> draining_{false};
};

}  // namespace talvora::http
