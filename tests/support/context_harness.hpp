#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/http/transport/answer_sink.hpp"

namespace talvora::test {

// An answer sink that keeps every byte written, and counts the writes.
class RecordingSink final : public http::AnswerSink {
  public:
    boost::asio::awaitable<WriteResult> Write(
        std::array<boost::asio::const_buffer, 2> buffers) override;

    [[nodiscard]] const std::string& Bytes() const { return bytes_; }
    [[nodiscard]] std::size_t Writes() const { return writes_; }

  private:
    std::string bytes_;
    std::size_t writes_ = 0;
};

// A request as a test describes it.
struct RequestSpec {
    RequestSpec(std::string requestMethod, std::string requestTarget, std::string requestBody = {})
        : method(std::move(requestMethod)),
          target(std::move(requestTarget)),
          body(std::move(requestBody)) {}

    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;  // framed without a length: never declared empty
    unsigned version = 11;
};

// One request's context, wired to a recording sink, as the connection would build it.
class ContextHarness {
  public:
    explicit ContextHarness(const RequestSpec& request);
    ContextHarness(const ContextHarness&) = delete;
    ContextHarness& operator=(const ContextHarness&) = delete;
    ContextHarness(ContextHarness&&) = delete;
    ContextHarness& operator=(ContextHarness&&) = delete;
    ~ContextHarness() = default;

    [[nodiscard]] http::Context& Ctx() { return ctx_; }
    [[nodiscard]] const RecordingSink& Sink() const { return sink_; }
    // What was written, with the Date header line taken out so the bytes are stable.
    [[nodiscard]] std::string Written() const;

  private:
    RecordingSink sink_;
    http::ErrorHook hook_;
    http::Context ctx_;
};

// Runs a task to completion on a fresh event loop and gives its result.
template <typename T>
T RunTask(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        result.emplace(std::move(value));
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

void RunTask(boost::asio::awaitable<void> task);

// The bytes of a JSON answer as the context writes it (Date line left out), from its status line.
std::string JsonAnswer(std::string_view statusLine, std::string_view body);

// The text with its "Date: ...\r\n" header line removed.
std::string WithoutDate(std::string_view answer);

}  // namespace talvora::test
