#include "internal/platform/pg/pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/platform/async/on_strand.hpp"
#include "internal/platform/pg/connection.hpp"

namespace talvora::pg {
namespace asio = boost::asio;

// The pool's state and its workings, kept out of the header so that its users need neither
// libpq nor Asio's sockets and timers.
class Pool::Impl {
  public:
    Impl(std::string conninfo, Executors executors)
        : conninfo_(std::move(conninfo)),
          executors_(std::move(executors)),
          cancels_(std::make_shared<const CancelRequests>(executors_.blocking)) {}

    void SetMaxOpenConns(std::size_t n);
    void SetMaxIdleConns(std::size_t n);
    void UsePreparedStatements(bool use) { prepareStatements_.store(use); }
    [[nodiscard]] std::size_t OpenConnections() const;
    [[nodiscard]] Statistics Stats() const;
    void CloseIdle();
    boost::asio::awaitable<Result<ResultPtr>> Run(async::CancelToken cancel, std::string_view sql,
                                                  Params params);

  private:
    struct Waiter;
    class Lease;

    boost::asio::awaitable<Result<Lease>> Acquire(const async::CancelToken& cancel);
    boost::asio::awaitable<Result<Lease>> OpenNew(const async::CancelToken& cancel);
    // Runs one statement on the calling strand (Run puts it on a strand of its own).
    boost::asio::awaitable<Result<ResultPtr>> RunHere(async::CancelToken cancel,
                                                      std::string_view sql, Params params);
    void Return(std::unique_ptr<Connection> connection);
    // Hands a freed slot or connection to the first waiter; called with the lock held.
    void WakeFirstWaiterLocked(std::unique_ptr<Connection> connection);

    std::string conninfo_;
    Executors executors_;
    std::shared_ptr<const CancelRequests> cancels_;
    std::atomic<bool> prepareStatements_{true};
    mutable std::mutex lock_;
    std::size_t maxOpen_ = 0;  // 0: no limit
    std::size_t maxIdle_ = 2;
    std::size_t open_ = 0;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::atomic<std::uint64_t> errors_{0};
    std::atomic<std::uint64_t> cancellations_{0};
};

// A caller waiting for a connection. Its timer never expires: only a hand-over or the caller's
// cancellation wakes it, each by cancelling the timer on the call's own strand, so a wake-up
// cannot overtake the start of the wait, and each holding the waiter, so it cannot outlive it.
struct Pool::Impl::Waiter {
    explicit Waiter(asio::any_io_executor ex)
        : executor(ex), timer(ex, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    std::unique_ptr<Connection> connection;  // handed over by a returning caller
    bool slot = false;                       // allowed to open a new connection instead
};

// A connection on loan; going out of scope gives it back to the pool.
class Pool::Impl::Lease {
  public:
    Lease(Impl& pool, std::unique_ptr<Connection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            GiveBack();
            pool_ = std::exchange(other.pool_, nullptr);
            connection_ = std::move(other.connection_);
        }
        return *this;
    }
    ~Lease() { GiveBack(); }

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

  private:
    void GiveBack() {
        if (pool_ != nullptr && connection_) {
            pool_->Return(std::move(connection_));
        }
        pool_ = nullptr;
    }

    Impl* pool_;
    std::unique_ptr<Connection> connection_;
};

Pool::Pool(std::string conninfo, Executors executors)
    : impl_(std::make_unique<Impl>(std::move(conninfo), std::move(executors))) {}

Pool::~Pool() = default;

void Pool::SetMaxOpenConns(std::size_t n) {
    impl_->SetMaxOpenConns(n);
}

void Pool::SetMaxIdleConns(std::size_t n) {
    impl_->SetMaxIdleConns(n);
}

void Pool::UsePreparedStatements(bool use) {
    impl_->UsePreparedStatements(use);
}

std::size_t Pool::OpenConnections() const {
    return impl_->OpenConnections();
}

Pool::Statistics Pool::Stats() const {
    return impl_->Stats();
}

void Pool::CloseIdle() {
    impl_->CloseIdle();
}

void Pool::Impl::SetMaxOpenConns(std::size_t n) {
    const std::scoped_lock guard(lock_);
    maxOpen_ = n;
    if (maxOpen_ != 0 && maxIdle_ > maxOpen_) {
        maxIdle_ = maxOpen_;
    }
}

void Pool::Impl::SetMaxIdleConns(std::size_t n) {
    std::vector<std::unique_ptr<Connection>> surplus;
    {
        const std::scoped_lock guard(lock_);
        maxIdle_ = maxOpen_ != 0 ? std::min(n, maxOpen_) : n;
        while (idle_.size() > maxIdle_) {
            surplus.push_back(std::move(idle_.back()));
            idle_.pop_back();
            --open_;
        }
    }
}

std::size_t Pool::Impl::OpenConnections() const {
    const std::scoped_lock guard(lock_);
    return open_;
}

Pool::Statistics Pool::Impl::Stats() const {
    const std::scoped_lock guard(lock_);
    return {.open = open_,
            .idle = idle_.size(),
            .waiters = waiters_.size(),
            .errors = errors_.load(std::memory_order_relaxed),
            .cancellations = cancellations_.load(std::memory_order_relaxed)};
}

void Pool::Impl::CloseIdle() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        const std::scoped_lock guard(lock_);
        closing.swap(idle_);
        open_ -= closing.size();
    }
    // `closing` is closed here, outside the lock.
}

void Pool::Impl::WakeFirstWaiterLocked(std::unique_ptr<Connection> connection) {
    auto waiter = waiters_.front();
    waiters_.pop_front();
    if (connection) {
        waiter->connection = std::move(connection);
    } else {
        waiter->slot = true;
        ++open_;
    }
    asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
}

void Pool::Impl::Return(std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> closing;
    {
        const std::scoped_lock guard(lock_);
        if (connection->Reusable()) {
            if (!waiters_.empty()) {
                WakeFirstWaiterLocked(std::move(connection));
                return;
            }
            if (idle_.size() < maxIdle_) {
                idle_.push_back(std::move(connection));
                return;
            }
        }
        closing = std::move(connection);
        --open_;
        if (!waiters_.empty()) {
            WakeFirstWaiterLocked(nullptr);
        }
    }
    // `closing` is closed here, outside the lock.
}

asio::awaitable<Result<Pool::Impl::Lease>> Pool::Impl::OpenNew(const async::CancelToken& cancel) {
    auto opened = co_await Connection::Open(conninfo_, executors_, cancels_, cancel,
                                            prepareStatements_.load());
    if (!opened) {
        const std::scoped_lock guard(lock_);
        --open_;
        if (!waiters_.empty()) {
            WakeFirstWaiterLocked(nullptr);  // let the next caller try for itself
        }
        co_return opened.error();
    }
    co_return Lease(*this, std::move(*opened));
}

asio::awaitable<Result<Pool::Impl::Lease>> Pool::Impl::Acquire(const async::CancelToken& cancel) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (cancel.Cancelled()) {
            co_return Canceled{};
        }
        std::unique_ptr<Connection> candidate;
        std::shared_ptr<Waiter> waiter;
        bool mayOpen = false;
        {
            const std::scoped_lock guard(lock_);
            if (!idle_.empty()) {
                candidate = std::move(idle_.back());
                idle_.pop_back();
            } else if (maxOpen_ == 0 || open_ < maxOpen_) {
                ++open_;
                mayOpen = true;
            } else {
                waiter = std::make_shared<Waiter>(executor);
                waiters_.push_back(waiter);
            }
        }
        if (waiter) {
            const auto subscription = cancel.OnCancel(
                [waiter] { asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); }); });
            co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            const std::scoped_lock guard(lock_);
            if (waiter->connection) {
                candidate = std::move(waiter->connection);
            } else if (waiter->slot) {
                mayOpen = true;
            } else {
                std::erase(waiters_, waiter);  // woken by cancellation while still queued
            }
        }
        if (cancel.Cancelled()) {
            if (candidate) {
                Return(std::move(candidate));
            } else if (mayOpen) {
                const std::scoped_lock guard(lock_);
                --open_;
                if (!waiters_.empty()) {
                    WakeFirstWaiterLocked(nullptr);
                }
            }
            co_return Canceled{};
        }
        if (mayOpen) {
            co_return co_await OpenNew(cancel);
        }
        if (candidate) {
            if (candidate->StillOpen()) {
                co_return Lease(*this, std::move(candidate));
            }
            Return(std::move(candidate));  // not reusable: closed, and its slot passed on
        }
    }
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::Run(async::CancelToken cancel, std::string_view sql,
                                                   Params params) {
    const bool cancellable = cancel.CanCancel();
    const async::CancelToken watched = cancel;
    auto here = RunHere(std::move(cancel), sql, std::move(params));
    auto onStrand = async::OnOwnStrand(executors_.io, std::move(here));
    auto result = co_await std::move(onStrand);
    if (!result) {
        const bool cancelled =
            result.error().find<Canceled>() != nullptr || (cancellable && watched.Cancelled());
        (cancelled ? cancellations_ : errors_).fetch_add(1, std::memory_order_relaxed);
    }
    co_return result;
}

asio::awaitable<Result<ResultPtr>> Pool::Impl::RunHere(async::CancelToken cancel,
                                                       std::string_view sql, Params params) {
    auto lease = co_await Acquire(cancel);
    if (!lease) {
        co_return lease.error();
    }
    co_return co_await (*lease)->Exec(sql, params, cancel);
}

asio::awaitable<Error> Pool::Ping(async::CancelToken cancel) {
    auto result = co_await impl_->Run(std::move(cancel), {}, Params{});
    co_return result.error();
}

asio::awaitable<Error> Pool::Exec(async::CancelToken cancel, std::string_view sql, Params params) {
    auto result = co_await impl_->Run(std::move(cancel), sql, std::move(params));
    co_return result.error();
}

asio::awaitable<Result<Rows>> Pool::Query(async::CancelToken cancel, std::string_view sql,
                                          Params params) {
    auto result = co_await impl_->Run(std::move(cancel), sql, std::move(params));
    if (!result) {
        co_return result.error();
    }
    co_return Rows(std::move(*result));
}

}  // namespace talvora::pg
