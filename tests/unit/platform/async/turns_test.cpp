// Turns at long work: a bounded queue served in arrival order, and a turn given back on every
// path, a waiting caller's cancellation included.

#include "internal/platform/async/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace talvora::async {
namespace {

// Callers on one single-threaded loop; each holds its turn until the test lets it go.
class TurnsTest : public ::testing::Test {
  protected:
    struct Caller {
        std::optional<Result<Turns::Turn>> outcome;  // set once Take answered
    };

    // Starts a caller asking for a turn and runs the loop until nothing more can happen.
    void Ask(Turns& turns, Caller& caller, CancelToken cancel = {}) {
        boost::asio::co_spawn(
            io_,
            [&turns, &caller, cancel]() -> boost::asio::awaitable<void> {
                caller.outcome.emplace(co_await turns.Take(cancel));
            },
            boost::asio::detached);
        Settle();
    }

    void Settle() {
        io_.restart();
        io_.poll();
    }

    static bool Holds(const Caller& caller) {
        return caller.outcome && caller.outcome->ok() && (*caller.outcome)->Held();
    }

    // Ends the caller's turn (or its failed outcome) and lets the loop pass it on.
    void Finish(Caller& caller) {
        caller.outcome.reset();
        Settle();
    }

    boost::asio::io_context io_;
};

TEST_F(TurnsTest, OneAtATimeInArrivalOrder) {
    Turns turns(1, 8);
    std::vector<Caller> callers(4);
    for (auto& caller : callers) {
        Ask(turns, caller);
    }
    EXPECT_TRUE(Holds(callers[0]));
    EXPECT_EQ(turns.Waiting(), 3U);
    for (std::size_t i = 0; i < callers.size(); ++i) {
        for (std::size_t j = 0; j < callers.size(); ++j) {
            EXPECT_EQ(Holds(callers[j]), i == j) << "turn " << i << ", caller " << j;
        }
        Finish(callers[i]);
    }
    EXPECT_EQ(turns.Holding(), 0U);
    EXPECT_EQ(turns.Waiting(), 0U);
}

TEST_F(TurnsTest, AFullQueueRefusesAtOnceAndTakesCallersAgainOnceItMoves) {
    Turns turns(2, 1);
    std::vector<Caller> callers(4);
    for (auto& caller : callers) {
        Ask(turns, caller);
    }
    EXPECT_TRUE(Holds(callers[0]));
    EXPECT_TRUE(Holds(callers[1]));
    EXPECT_FALSE(callers[2].outcome) << "the one caller the queue holds waits";
    ASSERT_TRUE(callers[3].outcome);
    ASSERT_FALSE(callers[3].outcome->ok());
    EXPECT_NE(callers[3].outcome->error().as<TurnsQueueFull>(), nullptr);

    Finish(callers[0]);
    EXPECT_TRUE(Holds(callers[2]));
    callers[3].outcome.reset();
    Ask(turns, callers[3]);
    EXPECT_FALSE(callers[3].outcome) << "room in the queue again";
    Finish(callers[1]);
    EXPECT_TRUE(Holds(callers[3]));
}

// A client that goes away while waiting leaves the queue, and one that goes away as its turn
// comes passes the turn on: no turn is ever lost.
TEST_F(TurnsTest, ACancelledCallerGivesItsPlaceAndItsTurnBack) {
    Turns turns(1, 8);
    Caller first;
    Caller leaving;
    Caller last;
    CancelSource leaves;
    Ask(turns, first);
    Ask(turns, leaving, leaves.Token());
    Ask(turns, last);
    ASSERT_EQ(turns.Waiting(), 2U);

    leaves.Cancel();
    Settle();
    ASSERT_TRUE(leaving.outcome);
    ASSERT_FALSE(leaving.outcome->ok());
    EXPECT_NE(leaving.outcome->error().as<Canceled>(), nullptr);
    EXPECT_EQ(turns.Waiting(), 1U);
    Finish(first);
    EXPECT_TRUE(Holds(last));
    Finish(last);

    // The turn is handed over and the caller cancelled before it runs again.
    Caller holder;
    Caller late;
    Caller after;
    CancelSource lateLeaves;
    Ask(turns, holder);
    Ask(turns, late, lateLeaves.Token());
    Ask(turns, after);
    holder.outcome.reset();  // hands the turn to `late`, whose wake-up is queued on the loop
    lateLeaves.Cancel();
    Settle();
    ASSERT_TRUE(late.outcome);
    EXPECT_FALSE(late.outcome->ok());
    EXPECT_TRUE(Holds(after));
    Finish(after);
    EXPECT_EQ(turns.Holding(), 0U);

    // Already cancelled: refused without waiting or taking a turn.
    Caller gone;
    Ask(turns, gone, lateLeaves.Token());
    ASSERT_TRUE(gone.outcome);
    EXPECT_FALSE(gone.outcome->ok());
    EXPECT_EQ(turns.Holding(), 0U);
}

TEST_F(TurnsTest, ATurnMovedIsGivenBackOnce) {
    Turns turns(1, 8);
    Caller first;
    Caller second;
    Ask(turns, first);
    Ask(turns, second);
    std::optional<Turns::Turn> moved(std::move(**first.outcome));
    first.outcome.reset();  // the moved-from turn gives nothing back
    Settle();
    EXPECT_FALSE(second.outcome);
    moved.reset();
    Settle();
    EXPECT_TRUE(Holds(second));
    Finish(second);
    EXPECT_EQ(turns.Holding(), 0U);
}

}  // namespace
}  // namespace talvora::async
