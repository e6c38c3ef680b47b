#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "internal/platform/async/cancel.hpp"

namespace talvora::http {

// Where a request's answer goes: the connection, or a test's recorder.
class AnswerSink {
  public:
    AnswerSink() = default;
    AnswerSink(const AnswerSink&) = delete;
    AnswerSink& operator=(const AnswerSink&) = delete;
    AnswerSink(AnswerSink&&) = delete;
    AnswerSink& operator=(AnswerSink&&) = delete;
    virtual ~AnswerSink() = default;

    // The outcome of a write and the bytes it sent, as the socket's gathered write gives it, so
    // that a sink can hand that write's awaitable back without a coroutine frame of its own.
    using WriteResult = std::tuple<boost::system::error_code, std::size_t>;

    // Writes the buffers in order, as one write. The buffers' bytes must stay until it is done.
    virtual boost::asio::awaitable<WriteResult> Write(
        std::array<boost::asio::const_buffer, 2> buffers) = 0;

    // Writes what the sink takes at once, without waiting: the outcome when that was all of it
    // or the write failed; otherwise nothing, with `buffers` moved past what went and `sent`
    // holding its count, and the rest is for Write. A sink that cannot write at once sends
    // nothing here.
    virtual std::optional<WriteResult> WriteAtOnce(
        std::array<boost::asio::const_buffer, 2>& /*buffers*/, std::size_t& sent) {
        sent = 0;
        return std::nullopt;
    }

    // The cancellation of the request being answered, ended when its client goes away; the
    // background cancellation where nothing watches. Asked for at most once per request, and only
    // by a handler that may wait on it, so a request that never asks costs no watch.
    virtual async::CancelToken WatchForDeparture() { return {}; }

    // Where the answer's head is built: kept by the sink, so that one connection builds every
    // answer's head in the same memory instead of a fresh allocation per answer.
    [[nodiscard]] std::string& HeadBuffer() { return head_; }

  private:
    std::string head_;
};

}  // namespace talvora::http
