// Decodes arbitrary bytes as a chunked request body, under the connection's limits and under
// small ones that the inputs can reach. Beyond not crashing: the bytes arriving in small reads
// give the same outcome, body and consumed length as all at once; the body never grows past its
// limit; and a completed body leaves the bytes after it (the next request) unconsumed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/platform/http/transport/chunked_body.hpp"

namespace {

using talvora::fuzz::Require;
using talvora::http::ChunkedBodyDecoder;
using State = ChunkedBodyDecoder::State;

// The connection's limits, then small ones.
constexpr std::array<ChunkedBodyDecoder::Limits, 2> kLimits = {{
    {.body = 32ULL << 20, .sizeLine = 8U << 10, .trailerLine = 65000, .trailerSection = 1U << 20},
    {.body = 64, .sizeLine = 12, .trailerLine = 24, .trailerSection = 48},
}};
constexpr std::array<std::size_t, 7> kReadSizes = {1, 2, 3, 5, 8, 13, 64};

struct Outcome {
    State state;
    std::size_t consumed;
    std::string body;
};

Outcome DecodeAtOnce(std::string_view input, const ChunkedBodyDecoder::Limits& limits) {
    ChunkedBodyDecoder decoder(limits);
    Outcome outcome{State::NeedMore, 0, {}};
    const auto step = decoder.Feed(input, outcome.body);
    outcome.state = step.state;
    outcome.consumed = step.consumed;
    return outcome;
}

// Feeds what has arrived after each read, keeping what the decoder left, as the connection does.
Outcome DecodeInReads(std::string_view input, const ChunkedBodyDecoder::Limits& limits) {
    ChunkedBodyDecoder decoder(limits);
    Outcome outcome{State::NeedMore, 0, {}};
    std::size_t received = 0;
    for (std::size_t read = 0;; ++read) {
        received = std::min(input.size(), received + kReadSizes[read % kReadSizes.size()]);
        const auto step =
            decoder.Feed(input.substr(outcome.consumed, received - outcome.consumed), outcome.body);
        outcome.consumed += step.consumed;
        outcome.state = step.state;
        if (step.state != State::NeedMore || received == input.size()) {
            return outcome;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = talvora::fuzz::AsText(data, size);
    for (const auto& limits : kLimits) {
        const Outcome whole = DecodeAtOnce(input, limits);
        const Outcome pieces = DecodeInReads(input, limits);
        Require(whole.state == pieces.state, "the reads do not change the outcome");
        Require(whole.body.size() <= limits.body && pieces.body.size() <= limits.body,
                "the body stays within its limit");
        Require(whole.consumed <= input.size(), "nothing past the input is consumed");
        if (whole.state == State::NeedMore) {
            Require(whole.consumed == input.size(), "an unfinished body takes every byte given");
        }
        if (whole.state == State::Complete) {
            Require(whole.body == pieces.body && whole.consumed == pieces.consumed,
                    "the reads do not change the body or where it ends");
        }
    }
    return 0;
}
