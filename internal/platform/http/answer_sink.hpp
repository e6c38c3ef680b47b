#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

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

    // Writes the buffers in order, as one write.
    virtual boost::asio::awaitable<boost::system::error_code> Write(
        std::array<boost::asio::const_buffer, 2> buffers) = 0;
};

}  // namespace talvora::http
