#pragma once

// A TCP relay on 127.0.0.1 between the code under test and PostgreSQL, whose link a test can
// slow, silence, reset or cut, so that failing links are exercised against the real server.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvora::test {

enum class LinkFault {
    Pass,     // bytes flow both ways
    Delay,    // every chunk, either way, is held for the configured delay first
    Silence,  // new connections are accepted and never answered; open ones stop carrying data,
              // which is held and flows again once the fault ends (a link that comes back)
    Reset,    // every open connection is reset now, and each new one as soon as it arrives
    Refuse,   // open connections carry on; new ones are refused (nothing listens meanwhile)
    Cut,      // a connection carrying a result is closed in its middle: after the row
              // description and a few bytes of the rows; statements without rows pass
};

class FaultRelay {
  public:
    // Listens on an ephemeral loopback port and relays to `upstreamHost`:`upstreamPort`.
    FaultRelay(const std::string& upstreamHost, std::uint16_t upstreamPort);
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;
    FaultRelay(FaultRelay&&) = delete;
    FaultRelay& operator=(FaultRelay&&) = delete;
    // Closes every connection (so nothing stays blocked on the relay) and stops.
    ~FaultRelay();

    [[nodiscard]] std::uint16_t Port() const { return port_; }

    // Switches the fault for every connection, open or new.
    void Set(LinkFault fault, std::chrono::milliseconds delay = std::chrono::milliseconds(200));
    [[nodiscard]] LinkFault Fault() const { return fault_.load(); }

    // Connections accepted so far, and those still open.
    [[nodiscard]] std::size_t Accepted() const { return accepted_.load(); }
    [[nodiscard]] std::size_t Open() const;
    // The open connections' traffic, for a failure message: bytes each way and what each pump
    // is doing.
    [[nodiscard]] std::string Describe() const;

    struct Link;

  private:
    boost::asio::awaitable<void> AcceptLoop();
    boost::asio::awaitable<void> Serve(std::shared_ptr<Link> link);
    boost::asio::awaitable<void> Pump(std::shared_ptr<Link> link, bool fromServer);
    // Waits while the link is silenced; false when the link or the relay closed meanwhile.
    boost::asio::awaitable<bool> HoldWhileSilent(const Link& link);
    void CloseAll(bool reset);
    // Stops or resumes listening on the relay's port; on the relay's thread.
    void Listen(bool on);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint upstream_;
    std::uint16_t port_ = 0;
    std::atomic<LinkFault> fault_{LinkFault::Pass};
    std::atomic<std::int64_t> delayMs_{200};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<std::weak_ptr<Link>> links_;
    std::thread thread_;
};

}  // namespace talvora::test
