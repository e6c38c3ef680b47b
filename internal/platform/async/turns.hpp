#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/platform/async/cancel.hpp"
#include "internal/platform/errors/result.hpp"

namespace talvora::async {

// Every caller that may wait for a turn waits already.
struct TurnsQueueFull {
    [[nodiscard]] std::string Error() const { return "too many waiting for a turn"; }
};

// Turns at work that must not run side by side with much of its own kind (long listings, each
// a core's worth of CPU while it runs): at most `width` callers hold a turn at once, and up to
// `queueLimit` more wait for one, served in arrival order. Safe from any thread; a caller
// waits on its own executor, which must run its steps one at a time (an I/O context run by one
// thread, or a strand).
class Turns {
    struct State;

  public:
    // Held while the work runs; going out of scope gives the turn to the first caller waiting.
    class Turn {
      public:
        Turn() = default;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();

        [[nodiscard]] bool Held() const { return state_ != nullptr; }

      private:
        friend class Turns;
        explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void GiveBack();

        std::shared_ptr<State> state_;
    };

    Turns(std::size_t width, std::size_t queueLimit);

    // A turn, at once when one is free, else once the callers before this one had theirs.
    // Fails at once with TurnsQueueFull when `queueLimit` callers wait already, and with
    // Canceled when `cancel` ends first (the turn, if it came at that moment, is passed on).
    boost::asio::awaitable<Result<Turn>> Take(const CancelToken& cancel);

    // Turns held and callers waiting now, for tests and metrics.
    [[nodiscard]] std::size_t Holding() const;
    [[nodiscard]] std::size_t Waiting() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace talvora::async
