#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace talvora::async {

// Shared state of one cancellation: a flag plus the callbacks waiting for it.
class CancelState {
  public:
    [[nodiscard]] bool Cancelled() const {
        const std::scoped_lock guard(lock_);
        return cancelled_;
    }

    // Runs every registered callback once; later registrations run at once.
    void Cancel() {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
        {
            const std::scoped_lock guard(lock_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            callbacks.swap(callbacks_);
        }
        for (auto& entry : callbacks) {
            entry.second();
        }
    }

    // Returns 0 when already cancelled (the callback then has run).
    std::uint64_t Add(std::function<void()> callback) {
        {
            const std::scoped_lock guard(lock_);
            if (!cancelled_) {
                callbacks_.emplace_back(++nextId_, std::move(callback));
                return nextId_;
            }
        }
        callback();
        return 0;
    }

    void Remove(std::uint64_t id) {
        const std::scoped_lock guard(lock_);
        std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
    }

  private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::uint64_t nextId_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

// While alive, keeps a callback registered with a cancellation.
class CancelSubscription {
  public:
    CancelSubscription() = default;
    CancelSubscription(std::shared_ptr<CancelState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;
    CancelSubscription(CancelSubscription&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    CancelSubscription& operator=(CancelSubscription&& other) noexcept {
        if (this != &other) {
            Reset();
            state_ = std::move(other.state_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~CancelSubscription() { Reset(); }

  private:
    void Reset() {
        if (state_ && id_ != 0) {
            state_->Remove(id_);
        }
        state_.reset();
        id_ = 0;
    }

    std::shared_ptr<CancelState> state_;
    std::uint64_t id_ = 0;
};

// The cancellation context a call runs under: a request's (ends when the client goes away or
// the request is finished) or the background one, which never ends.
class CancelToken {
  public:
    // The background context.
    CancelToken() = default;
    explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}

    static CancelToken Background() { return {}; }

    [[nodiscard]] bool Cancelled() const { return state_ && state_->Cancelled(); }
    [[nodiscard]] bool CanCancel() const { return state_ != nullptr; }

    // Calls `callback` once when the context ends (at once if it already has), unless the
    // returned subscription is destroyed first.
    [[nodiscard]] CancelSubscription OnCancel(std::function<void()> callback) const {
        if (!state_) {
            return {};
        }
        const std::uint64_t id = state_->Add(std::move(callback));
        return {state_, id};
    }

  private:
    std::shared_ptr<CancelState> state_;
};

// Owns a cancellation and hands out tokens for it.
class CancelSource {
  public:
    CancelSource() : state_(std::make_shared<CancelState>()) {}
    [[nodiscard]] CancelToken Token() const { return CancelToken(state_); }
    void Cancel() { state_->Cancel(); }
    [[nodiscard]] bool Cancelled() const { return state_->Cancelled(); }

  private:
    std::shared_ptr<CancelState> state_;
};

}  // namespace talvora::async
