#include "internal/platform/async/turns.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/platform/async/wakeup.hpp"

namespace talvora::async {
namespace asio = boost::asio;

namespace {

// A caller waiting for a turn: only a hand-over or the caller's cancellation wakes it, each
// posted to the caller's own executor, so a wake-up cannot overtake the start of the wait.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& on) : wakeup(on) {}
    Wakeup wakeup;
    bool granted = false;  // under the state's lock
};

void Wake(const std::shared_ptr<Waiter>& waiter) {
    Wakeup::WakeSoon(std::shared_ptr<Wakeup>(waiter, &waiter->wakeup));
}

}  // namespace

struct Turns::State {
    State(std::size_t atOnce, std::size_t queueBound) : width(atOnce), queueLimit(queueBound) {}
    const std::size_t width;
    const std::size_t queueLimit;
    mutable std::mutex lock;
    std::size_t holding = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;

    // A turn ends: it goes to the first caller waiting, if any.
    void Pass() {
        std::shared_ptr<Waiter> next;
        {
            const std::scoped_lock guard(lock);
            if (waiting.empty()) {
                --holding;
                return;
            }
            next = std::move(waiting.front());
            waiting.pop_front();
            next->granted = true;
        }
        Wake(next);
    }
};

Turns::Turns(std::size_t width, std::size_t queueLimit)
    : state_(std::make_shared<State>(std::max<std::size_t>(width, 1), queueLimit)) {}

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        GiveBack();
        state_ = std::move(other.state_);
    }
    return *this;
}

Turns::Turn::~Turn() {
    GiveBack();
}

void Turns::Turn::GiveBack() {
    if (state_) {
        std::exchange(state_, nullptr)->Pass();
    }
}

asio::awaitable<Result<Turns::Turn>> Turns::Take(const CancelToken& cancel) {
    if (cancel.Cancelled()) {
        co_return Canceled{};
    }
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        const std::scoped_lock guard(state_->lock);
        if (state_->holding < state_->width) {
            ++state_->holding;
            co_return Turn(state_);
        }
        if (state_->waiting.size() >= state_->queueLimit) {
            co_return TurnsQueueFull{};
        }
        waiter = std::make_shared<Waiter>(executor);
        state_->waiting.push_back(waiter);
    }
    {
        const auto subscription = cancel.OnCancel([waiter] { Wake(waiter); });
        co_await waiter->wakeup.Wait();
    }
    bool granted = false;
    {
        const std::scoped_lock guard(state_->lock);
        granted = waiter->granted;
        if (!granted) {
            std::erase(state_->waiting, waiter);  // woken by its cancellation while still queued
        }
    }
    if (!granted) {
        co_return Canceled{};
    }
    Turn turn(state_);
    if (cancel.Cancelled()) {
        co_return Canceled{};  // the turn that came as the caller left goes to the next one
    }
    co_return turn;
}

std::size_t Turns::Holding() const {
    const std::scoped_lock guard(state_->lock);
    return state_->holding;
}

std::size_t Turns::Waiting() const {
    const std::scoped_lock guard(state_->lock);
    return state_->waiting.size();
}

}  // namespace talvora::async
