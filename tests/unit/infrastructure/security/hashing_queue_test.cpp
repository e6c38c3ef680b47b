/*
 * Checks how queued password jobs are grouped into batches. Push adds a job and blocks while the
 * queue is full, and Take returns the next batch, led by the oldest job and filled with others of
 * the same work factor. The constructor takes the queue's capacity, the largest batch and how long
 * Take may wait to fill one. Answered turns that waiting on, Forget drops a channel's jobs, and
 * Close ends every wait and empties the queue.
 */
#include "internal/infrastructure/security/hashing_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvora::security {
namespace {

using Job = HashingQueue::Job;
using namespace std::chrono_literals;

// The channel number also serves as the job's identity, so a test can compare whole batches as
// lists of numbers.
Job JobOf(int channel, std::optional<int> factor) {
    SecretBytes request(8);
    request.Append(std::to_string(channel));
    return {.channel = channel, .request = std::move(request), .workFactor = factor};
}

std::vector<int> Channels(const std::vector<Job>& batch) {
    std::vector<int> channels;
    for (const Job& job : batch) {
        channels.push_back(job.channel);
    }
    return channels;
}

TEST(HashingQueue, BatchesJobsOfTheOldestJobsFactorInOrder) {
    HashingQueue queue(8, 3, 0us);
    queue.Push(JobOf(1, 10));
    queue.Push(JobOf(2, 12));
    queue.Push(JobOf(3, 10));
    queue.Push(JobOf(4, std::nullopt));
    queue.Push(JobOf(5, 10));
    queue.Push(JobOf(6, 10));
    queue.Push(JobOf(7, 12));
    // Job 6 has factor 10 too but would be the fourth, so it stays behind. What is left is 2, 4,
    // 6, 7, and job 2 leads the next batch.
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{1, 3, 5})) << "at most three, factor 10";
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{2, 7})) << "the oldest job leads";
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{4})) << "a job without a factor is alone";
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{6}));
    queue.Close();
    EXPECT_TRUE(queue.Take().empty());
}

TEST(HashingQueue, WaitsForAFullBatchOnlySoonAfterAnswers) {
    // Long enough that a late push could not be mistaken for a timed-out wait.
    HashingQueue queue(8, 3, 10s);
    queue.Push(JobOf(1, 10));
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{1})) << "no answers yet: no waiting";

    queue.Answered();
    queue.Push(JobOf(2, 10));
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        queue.Push(JobOf(3, 10));
        queue.Push(JobOf(4, 12));
        queue.Push(JobOf(5, 10));
    });
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{2, 3, 5}))
        << "after answers the next jobs are gathered into a full batch";
    // The batch fills after about 50ms, when job 5 arrives. Sleeping out the full 10s would also
    // return the right jobs, so only the time shows that a push wakes Take. Job 4 has factor 12
    // and does not count towards the three.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "a push did not wake the wait";
    late.join();
}

TEST(HashingQueue, JobsOfAClosedChannelOrQueueAreDropped) {
    HashingQueue queue(8, 4, 0us);
    queue.Push(JobOf(1, 10));
    queue.Push(JobOf(2, 10));
    queue.Push(JobOf(3, 10));
    queue.Forget(2);
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{1, 3}));
    queue.Push(JobOf(4, 10));
    queue.Close();
    EXPECT_TRUE(queue.Take().empty()) << "no one is left to answer to";
    // Had the closed queue kept this job, the next Take would return it.
    queue.Push(JobOf(5, 10));
    EXPECT_TRUE(queue.Take().empty()) << "a closed queue takes nothing more";
}

TEST(HashingQueue, APushWaitsForRoomAndCloseEndsEveryWait) {
    HashingQueue queue(2, 4, 0us);
    queue.Push(JobOf(1, 10));
    queue.Push(JobOf(2, 10));
    std::thread third([&] { queue.Push(JobOf(3, 10)); });
    // Job 3 cannot slip into this batch, although four would fit: the queue holds two, so it
    // enters only after these are removed.
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{1, 2}));
    third.join();  // had room once the first two were taken
    EXPECT_EQ(Channels(queue.Take()), (std::vector<int>{3}));

    // The thread may reach Take before or after Close; both orders must give an empty batch, so
    // the test needs no sleep.
    std::thread waiting([&] { EXPECT_TRUE(queue.Take().empty()); });
    queue.Close();
    waiting.join();
}

}  // namespace
}  // namespace talvora::security
