#include "daemon/style/stated_task.h"

#include <gtest/gtest.h>

namespace tarnwick::style {
namespace {

using namespace std::chrono_literals;

// The task's wakes on a clock of the test's own: the first wake is a timer
// wake at once; the sweep follows the first queue pass only; a wake by the
// signal runs no aside scan and leaves the timer as it was; a late tick is
// not made up.
TEST(StatedCycle, SweepOnceAsidesOnTimerWakesAndNoMadeUpTicks) {
    const StatedCycle::TimePoint t0 = std::chrono::steady_clock::time_point{} + 1h;
    StatedCycle cycle(t0, 120s);
    EXPECT_EQ(cycle.next_tick(), t0);

    auto first = cycle.on_wake(t0, false);
    EXPECT_TRUE(first.sweep);
    EXPECT_TRUE(first.asides);
    EXPECT_EQ(cycle.next_tick(), t0 + 120s);

    auto signalled = cycle.on_wake(t0 + 10s, true);
    EXPECT_FALSE(signalled.sweep);
    EXPECT_FALSE(signalled.asides);
    EXPECT_EQ(cycle.next_tick(), t0 + 120s);

    auto timed = cycle.on_wake(t0 + 120s, false);
    EXPECT_FALSE(timed.sweep);
    EXPECT_TRUE(timed.asides);
    EXPECT_EQ(cycle.next_tick(), t0 + 240s);

    // A cycle ran long: the tick due at 240 s comes at 700 s, the next one a
    // full period later, and the three missed in between never come.
    auto late = cycle.on_wake(t0 + 700s, false);
    EXPECT_TRUE(late.asides);
    EXPECT_EQ(cycle.next_tick(), t0 + 820s);
    EXPECT_FALSE(cycle.on_wake(t0 + 701s, true).asides);
}

// A first wake by the signal (an instruction stored before the timer came)
// still runs the sweep after its pass, and no aside scan.
TEST(StatedCycle, AFirstWakeByTheSignalStillSweepsOnce) {
    const StatedCycle::TimePoint t0 = std::chrono::steady_clock::time_point{} + 1h;
    StatedCycle cycle(t0 + 5s, 120s);
    auto first = cycle.on_wake(t0, true);
    EXPECT_TRUE(first.sweep);
    EXPECT_FALSE(first.asides);
    EXPECT_FALSE(cycle.on_wake(t0 + 5s, false).sweep);
}

// The signal and a due tick at the same moment: the signal's cycle runs
// first and the tick is still due afterwards, so neither is lost.
TEST(StatedCycle, ASignalWhileATickIsDueLeavesTheTickForTheNextCycle) {
    const StatedCycle::TimePoint t0 = std::chrono::steady_clock::time_point{} + 1h;
    StatedCycle cycle(t0, 120s);
    auto signalled = cycle.on_wake(t0, true);
    EXPECT_TRUE(signalled.sweep);
    EXPECT_FALSE(signalled.asides);
    EXPECT_EQ(cycle.next_tick(), t0);
    auto timed = cycle.on_wake(t0 + 1s, false);
    EXPECT_FALSE(timed.sweep);
    EXPECT_TRUE(timed.asides);
    EXPECT_EQ(cycle.next_tick(), t0 + 121s);
}

}  // namespace
}  // namespace tarnwick::style
