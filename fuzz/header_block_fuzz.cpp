// Scans arbitrary bytes as the start of a request with the header block scanner, under the
// connection's limits and under small ones that the inputs can reach. Beyond not crashing:
// the bytes arriving in small reads give the same outcome and length as all at once, and a
// complete block ends with its empty line and keeps every line within the limit; whether an
// Origin field was seen does not depend on how the bytes arrive either, and one seen starts a
// line of the input.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/platform/http/transport/header_block.hpp"

namespace {

using talvora::fuzz::Require;
using talvora::http::HeaderBlockScanner;
using State = HeaderBlockScanner::State;

struct Limits {
    std::size_t block;
    std::size_t line;
};

// The connection's limits, then small ones.
constexpr std::array<Limits, 3> kLimits = {{{1U << 20, 65000}, {512, 96}, {64, 16}}};
constexpr std::array<std::size_t, 7> kReadSizes = {1, 2, 3, 5, 8, 13, 64};

struct Outcome {
    State state;
    std::size_t length;
    bool sawOrigin;
};

Outcome ScanAtOnce(std::string_view input, const Limits& limits) {
    HeaderBlockScanner scanner(limits.block, limits.line);
    const State state = scanner.Scan(input);
    return {state, state == State::Complete ? scanner.Length() : 0, scanner.SawOrigin()};
}

// Scans what has arrived after each read, as the connection does, until the scanner decides.
Outcome ScanInReads(std::string_view input, const Limits& limits) {
    HeaderBlockScanner scanner(limits.block, limits.line);
    std::size_t received = 0;
    for (std::size_t read = 0;; ++read) {
        received = std::min(input.size(), received + kReadSizes[read % kReadSizes.size()]);
        const State state = scanner.Scan(input.substr(0, received));
        if (state != State::NeedMore || received == input.size()) {
            return {state, state == State::Complete ? scanner.Length() : 0, scanner.SawOrigin()};
        }
    }
}

void CheckComplete(std::string_view input, const Outcome& outcome, const Limits& limits) {
    if (outcome.state != State::Complete) {
        return;
    }
    Require(outcome.length <= input.size() && outcome.length <= limits.block,
            "a complete block lies within the input and the limit");
    const std::string_view block = input.substr(0, outcome.length);
    Require(block.ends_with("\n\n") || block.ends_with("\n\r\n"),
            "a complete block ends with an empty line");
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = block.find('\n', start) + 1;
        Require(end - start <= limits.line, "every line of a complete block is within the limit");
        start = end;
    }
}

// Whether some line after the first starts with `name` (ASCII letters compared without case).
bool StartsALine(std::string_view input, std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t end = input.find('\n'); end != std::string_view::npos;
         end = input.find('\n', end + 1)) {
        const std::string_view rest = input.substr(end + 1);
        if (rest.size() >= name.size() &&
            std::equal(name.begin(), name.end(), rest.begin(),
                       [&](char a, char b) { return lower(a) == lower(b); })) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = talvora::fuzz::AsText(data, size);
    for (const Limits& limits : kLimits) {
        const Outcome whole = ScanAtOnce(input, limits);
        const Outcome pieces = ScanInReads(input, limits);
        Require(whole.state == pieces.state && whole.length == pieces.length &&
                    whole.sawOrigin == pieces.sawOrigin,
                "the outcome does not depend on how the bytes arrive");
        if (whole.sawOrigin) {
            Require(StartsALine(input, "origin:"), "an Origin field seen starts a line");
        }
        CheckComplete(input, whole, limits);
    }
    return 0;
}
