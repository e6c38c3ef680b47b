#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace talvora::async {

namespace detail {

template <typename T>
boost::asio::awaitable<void> StoreInto(boost::asio::awaitable<T> task,
                                       std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `task` on a strand of its own over `executor` and resumes the caller, on the caller's
// executor, with its value (or its exception). Whatever the caller runs on, every handler the
// task posts to its own executor is then serialised with the task's code, so such a handler
// can never run between a check the task makes and the wait it starts after it.
template <typename T>
boost::asio::awaitable<T> OnOwnStrand(boost::asio::any_io_executor executor,
                                      boost::asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto spawned =
        boost::asio::co_spawn(boost::asio::make_strand(std::move(executor)),
                              detail::StoreInto(std::move(task), out), boost::asio::use_awaitable);
    co_await std::move(spawned);
    co_return std::move(**out);
}

// Runs `task` on `executor` itself and resumes the caller, on the caller's executor, with its
// value (or its exception): for work that must run on the one thread that owns its state.
template <typename T>
boost::asio::awaitable<T> RunOn(boost::asio::any_io_executor executor,
                                boost::asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto spawned = boost::asio::co_spawn(
        std::move(executor), detail::StoreInto(std::move(task), out), boost::asio::use_awaitable);
    co_await std::move(spawned);
    co_return std::move(**out);
}

}  // namespace talvora::async
