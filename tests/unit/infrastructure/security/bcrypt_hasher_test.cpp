#include "internal/infrastructure/security/bcrypt_hasher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <vector>

#include "internal/utils/password.hpp"
#include "support/run_async.hpp"

namespace talvora::security {
namespace {

// With its hashing pool held busy, a hasher takes jobs up to its queue limit and refuses every
// later one at once with HashingBusy (no hashing), counting each; once the pool runs, the jobs
// it took get their true answers, and their places are free again.
TEST(BcryptHasherTest, JobsPastTheQueueLimitAreRefusedAtOnce) {
    constexpr std::size_t kLimit = 3;
    // The loop outlives the hashing thread: a hashing job that has handed its answer back
    // still drops its copy of the loop's executor on that thread as it ends.
    test::AsyncRunner runner;
    boost::asio::thread_pool hashing(1);
    std::promise<void> release;
    boost::asio::post(hashing, [held = release.get_future().share()] { held.wait(); });
    const auto hasher =
        NewBcryptHasher(hashing.get_executor(), {.process = nullptr, .queueLimit = kLimit});
    const std::string stored = *utils::HashPassword("right password");

    std::vector<test::Pending<Result<bool>>> taken;
    for (std::size_t i = 0; i < kLimit; ++i) {
        taken.push_back(
            runner.Start(hasher->Check(i == 0 ? "right password" : "wrong", stored, {})));
    }
    for (int flood = 0; flood < 5; ++flood) {
        const auto refused = runner.Run(hasher->Check("right password", stored, {}));
        ASSERT_FALSE(refused) << "a check past the limit was taken";
        const auto* busy = refused.error().as<services::HashingBusy>();
        ASSERT_NE(busy, nullptr) << refused.error().message();
        EXPECT_EQ(busy->retryAfterSeconds, kHashingQueueSeconds);
        const auto hash = runner.Run(hasher->Hash("new password", {}));
        ASSERT_FALSE(hash);
        EXPECT_NE(hash.error().as<services::HashingBusy>(), nullptr) << hash.error().message();
    }
    EXPECT_EQ(hasher->Stats().refused, 10U);
    EXPECT_EQ(hasher->Stats().queueLimit, kLimit);

    release.set_value();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto matched = taken[i].Get();
        ASSERT_TRUE(matched) << matched.error().message();
        EXPECT_EQ(*matched, i == 0) << i;
    }
    const auto again = runner.Run(hasher->Check("right password", stored, {}));
    ASSERT_TRUE(again) << "the places were not given back: " << again.error().message();
    EXPECT_TRUE(*again);
    EXPECT_EQ(hasher->Stats().refused, 10U);
}

}  // namespace
}  // namespace talvora::security
