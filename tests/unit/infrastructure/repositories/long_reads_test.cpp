// Which patients' listings are read in pieces: those whose last listing was long, for a while,
// within a bounded memory.

#include "internal/infrastructure/repositories/long_reads.hpp"

#include <gtest/gtest.h>

namespace talvora::repositories {
namespace {

using namespace std::chrono_literals;
using Clock = LongReads::Clock;

TEST(LongReadsTest, ALongReadIsRememberedUntilAShortOneOrItsMemoryRunsOut) {
    LongReads reads(100, 8, 10min);
    const Clock::time_point start{};
    EXPECT_FALSE(reads.Long(1, start));
    reads.Read(1, 99, start);
    EXPECT_FALSE(reads.Long(1, start)) << "one row short of long";
    reads.Read(1, 100, start);
    EXPECT_TRUE(reads.Long(1, start + 1s));
    EXPECT_FALSE(reads.Long(2, start + 1s)) << "another key";
    reads.Read(1, 150, start + 9min);
    EXPECT_TRUE(reads.Long(1, start + 18min)) << "each long read renews the memory";
    EXPECT_FALSE(reads.Long(1, start + 19min));
    reads.Read(1, 150, start + 20min);
    reads.Read(1, 3, start + 21min);
    EXPECT_FALSE(reads.Long(1, start + 21min)) << "the list shrank";
}

TEST(LongReadsTest, AFullMemoryDropsWhatIsStaleFirstThenStartsAfresh) {
    LongReads reads(1, 3, 10min);
    const Clock::time_point start{};
    reads.Read(1, 5, start);
    reads.Read(2, 5, start + 5min);
    reads.Read(3, 5, start + 6min);
    reads.Read(4, 5, start + 11min);  // full: key 1 is stale and goes
    EXPECT_FALSE(reads.Long(1, start + 11min));
    for (const std::int64_t key : {2, 3, 4}) {
        EXPECT_TRUE(reads.Long(key, start + 11min)) << key;
    }
    reads.Read(3, 5, start + 12min);  // known already: nothing is dropped
    EXPECT_TRUE(reads.Long(2, start + 12min));
    reads.Read(5, 5, start + 12min);  // full of fresh keys: the memory starts afresh
    EXPECT_TRUE(reads.Long(5, start + 12min));
    for (const std::int64_t key : {2, 3, 4}) {
        EXPECT_FALSE(reads.Long(key, start + 12min)) << key;
    }
}

}  // namespace
}  // namespace talvora::repositories
