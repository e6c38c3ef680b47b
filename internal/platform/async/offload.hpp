#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace talvora::async {

namespace detail {

template <typename R>
boost::asio::awaitable<R> Unwrap(boost::asio::awaitable<std::optional<R>> pending) {
    co_return std::move(*co_await std::move(pending));
}

}  // namespace detail

// Runs `work` on the worker pool and resumes the caller on its own executor with the result,
// so CPU-heavy or blocking calls never hold an I/O thread. An exception `work` throws is
// rethrown in the caller.
// WORKAROUND(gcc-12): written without a coroutine taking `work` as a parameter, as GCC 12
// destroys such closure parameters twice.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(boost::asio::any_io_executor workers,
                                                         F work) {
    using R = std::invoke_result_t<F&>;
    auto initiate = [workers](auto handler, F job) {
        // Keeps the caller's executor from running out of work while the job runs elsewhere.
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(workers, [handler = std::move(handler), job = std::move(job),
                                    guard = std::move(guard)]() mutable {
            std::optional<R> result;
            std::exception_ptr fault;
            try {
                result.emplace(job());
            } catch (...) {
                fault = std::current_exception();
            }
            auto home = guard.get_executor();
            boost::asio::dispatch(home,
                                  [handler = std::move(handler), fault, result = std::move(result),
                                   guard = std::move(guard)]() mutable {
                                      std::move(handler)(fault, std::move(result));
                                  });
        });
    };
    return detail::Unwrap<R>(
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                    void(std::exception_ptr, std::optional<R>)>(
            std::move(initiate), boost::asio::use_awaitable, std::move(work)));
}

}  // namespace talvora::async
