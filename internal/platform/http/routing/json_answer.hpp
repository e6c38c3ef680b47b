#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "internal/platform/async/pacer.hpp"
#include "internal/platform/errors/result.hpp"
#include "internal/platform/http/routing/context.hpp"
#include "internal/platform/json/writer.hpp"

namespace talvora::http {

namespace detail {

// Gives the answer the JSON content type unless it already has one; tells whether the client
// asked for indented output (the query key "pretty", exactly).
bool PrepareJsonAnswer(Context& c);

// Writes the encoded text in one write, or returns the encoding error with nothing written.
boost::asio::awaitable<Error> WriteEncoded(Context& c, int status, Result<std::string> text);

}  // namespace detail

// Answers with `status` and `value` as JSON followed by one line feed. A value that cannot be
// encoded leaves the answer uncommitted and its status unrecorded, so the error responder can
// still answer.
template <typename T>
boost::asio::awaitable<Error> JSON(Context& c, int status, const T& value) {
    // Not a coroutine itself: the value is encoded before this returns, so the caller's value
    // need not outlive the awaiting.
    const bool pretty = detail::PrepareJsonAnswer(c);
    return detail::WriteEncoded(c, status, json::Encode(value, pretty));
}

// The same for a list that may be long: it is written in pieces, resting between them (see
// async::Pacer), and the thread serves its other connections meanwhile. The bytes are those
// JSON writes for the whole list.
template <typename T>
boost::asio::awaitable<Error> JSONList(Context& c, int status, const std::vector<T>& values) {
    const bool pretty = detail::PrepareJsonAnswer(c);
    json::Appender out(pretty);
    out.Expect(values.size() * json::detail::kElementBytesGuess);
    out.BeginArray();
    async::Pacer pacer(async::kLongWorkShare, async::kLongestRest);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0 && i % async::kElementsBetweenPauses == 0) {
            co_await pacer.Rest();
        }
        json::detail::WriteValue(out, values[i]);
    }
    out.EndArray();
    co_return co_await detail::WriteEncoded(c, status, std::move(out).Finish());
}

}  // namespace talvora::http
