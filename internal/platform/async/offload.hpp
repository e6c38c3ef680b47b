#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace talvora::async {

// Runs `work` on the worker pool and resumes the caller on its own executor with the result,
// so CPU-heavy or blocking calls never hold an I/O thread.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(boost::asio::any_io_executor workers, F work) {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        workers, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace talvora::async
