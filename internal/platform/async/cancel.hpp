#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace talvora::async {

// The error of a call whose cancellation ended before the call completed.
struct Canceled {
    [[nodiscard]] std::string Error() const { return "context canceled"; }
};

// While alive, keeps a callback registered with a cancellation. Built on std::stop_callback:
// once the subscription is destroyed the callback neither runs nor is still running on another
// thread, so it may touch whatever outlives the subscription.
class CancelSubscription {
  public:
    CancelSubscription() = default;
    explicit CancelSubscription(std::unique_ptr<std::stop_callback<std::function<void()>>> callback)
        : callback_(std::move(callback)) {}

  private:
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

// The cancellation a call runs under: a request's (ends when the client goes away or
// the request is finished) or the background one, which never ends.
class CancelToken {
  public:
    // The background cancellation, which never ends.
    CancelToken() = default;
    explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}

    static CancelToken Background() { return {}; }

    [[nodiscard]] bool Cancelled() const { return token_.stop_requested(); }
    [[nodiscard]] bool CanCancel() const { return token_.stop_possible(); }

    // Calls `callback` once when the cancellation ends (at once, on this thread, if it already
    // has), unless the returned subscription is destroyed first. The callback runs on the thread
    // that ends the cancellation: keep it short and non-blocking.
    [[nodiscard]] CancelSubscription OnCancel(std::function<void()> callback) const {
        if (!token_.stop_possible()) {
            return {};
        }
        return CancelSubscription(std::make_unique<std::stop_callback<std::function<void()>>>(
            token_, std::move(callback)));
    }

  private:
    std::stop_token token_;
};

// Owns a cancellation and hands out tokens for it.
class CancelSource {
  public:
    [[nodiscard]] CancelToken Token() const { return CancelToken(source_.get_token()); }
    // Runs the registered callbacks, each once, on this thread.
    void Cancel() { source_.request_stop(); }
    [[nodiscard]] bool Cancelled() const { return source_.stop_requested(); }

  private:
    std::stop_source source_;
};

// A cancellation made only when a call asks for it. A request's costs a watch on its
// connection from then on, which a quick call that never needs one should not pay for; the
// empty one gives the background cancellation.
class CancelOnDemand {
  public:
    CancelOnDemand() = default;
    explicit CancelOnDemand(std::function<CancelToken()> make) : make_(std::move(make)) {}

    [[nodiscard]] CancelToken Get() const { return make_ ? make_() : CancelToken{}; }

  private:
    std::function<CancelToken()> make_;
};

}  // namespace talvora::async
