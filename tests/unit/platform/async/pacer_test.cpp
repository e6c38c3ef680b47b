// How long long work rests after a piece.

#include "internal/platform/async/pacer.hpp"

#include <gtest/gtest.h>

#include <array>

namespace talvora::async {
namespace {

using namespace std::chrono_literals;

TEST(PacerTest, RestsInProportionToThePieceUpToTheLongestRest) {
    struct Case {
        std::chrono::nanoseconds piece;
        double share;
        std::chrono::nanoseconds rest;
    };
    constexpr auto kCases = std::to_array<Case>({
        {2ms, 0.5, 2ms},    // half the time at work
        {2ms, 0.25, 6ms},   // a quarter
        {2ms, 0.8, 500us},  // four fifths
        {30ms, 0.5, 20ms},  // bounded
        {2ms, 1.0, 0ns},    // all the time: never rests
        {0ns, 0.5, 0ns},    // nothing done
        {-1ms, 0.5, 0ns},   // a clock that went back
    });
    for (const auto& c : kCases) {
        EXPECT_EQ(RestAfter(c.piece, c.share, 20ms), c.rest)
            << c.piece.count() << "ns at " << c.share;
    }
}

}  // namespace
}  // namespace talvora::async
