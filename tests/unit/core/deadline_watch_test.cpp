/*
 * Drives a DeadlineWatch with made-up time points, so that no test sleeps or reads a clock. Each
 * check() is judged by its two answers, whether to cancel now and when to look again, and
 * expired() shows the state that the watch keeps between calls. Tables cover single checks and the
 * lower bound of the timeout, one test follows the state through set() and clear(), and the last
 * runs a simulated watchdog against random deadlines.
 */
#include "core/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace velmora {
namespace {

using Clock = DeadlineWatch::Clock;
using std::chrono::milliseconds;

// The watch is given the time, so a fixed point stands in for the clock.
const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);

TEST(DeadlineWatch, SaysWhenToCancelAndWhenToLookAgain) {
    const Clock::duration shortest = milliseconds(500);
    struct Case {
        const char* name;
        std::optional<Clock::duration> deadline;  // after start; none: no deadline set
        Clock::duration now;                      // after start
        bool cancel_now;
        Clock::duration wake_at;  // after start
    };
    // Before the deadline the next look is at the nearer of the deadline and now plus shortest: at
    // 1800 that is 2000, not 2300. Once it has passed, the next look counts from the time of the
    // check, so a wake-up at 2300 gives 2800.
    const Case cases[] = {
        {"no deadline: look again after the shortest timeout", std::nullopt, milliseconds(0), false, shortest},
        {"a deadline further off than that", milliseconds(2000), milliseconds(0), false, shortest},
        {"a deadline sooner: wake at it", milliseconds(2000), milliseconds(1800), false, milliseconds(2000)},
        {"at the deadline", milliseconds(2000), milliseconds(2000), true, milliseconds(2500)},
        {"past it (a late wake-up)", milliseconds(2000), milliseconds(2300), true, milliseconds(2800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeadlineWatch watch(shortest);
        if (c.deadline) watch.set(start + *c.deadline);
        const DeadlineWatch::Step step = watch.check(start + c.now);
        EXPECT_EQ(step.cancel_now, c.cancel_now);
        EXPECT_EQ(step.wake_at, start + c.wake_at);
        EXPECT_EQ(watch.expired(), c.cancel_now);
    }
}

TEST(DeadlineWatch, ReportsAnExpiryOnceUntilANewDeadlineIsSet) {
    DeadlineWatch watch(milliseconds(100));
    watch.set(start + milliseconds(100));
    EXPECT_TRUE(watch.check(start + milliseconds(100)).cancel_now);
    // The deadline is still the old one and still past, but its cancel was already reported, so
    // only expired() keeps saying so. The next look is at 200 + 100 = 300.
    const DeadlineWatch::Step again = watch.check(start + milliseconds(200));
    EXPECT_FALSE(again.cancel_now);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(again.wake_at, start + milliseconds(300));

    watch.set(start + milliseconds(400));
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(watch.check(start + milliseconds(300)).cancel_now);
    EXPECT_TRUE(watch.check(start + milliseconds(400)).cancel_now);

    watch.clear();
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(watch.check(start + std::chrono::hours(1000)).cancel_now);
}

TEST(DeadlineWatch, ShortestBelowAMillisecondIsOne) {
    // The bare numbers are ticks of the clock; 999 is below a millisecond for nanosecond and for
    // microsecond ticks.
    for (const Clock::duration shortest : {Clock::duration::zero(), Clock::duration(-5), Clock::duration(999)}) {
        SCOPED_TRACE(shortest.count());
        DeadlineWatch watch(shortest);
        EXPECT_EQ(watch.check(start).wake_at, start + milliseconds(1));
    }
}

// A watchdog that wakes only where check() says, against deadlines that operations set and
// move at random, each at least the shortest timeout ahead: every deadline that is not moved
// before it passes is cancelled at its very time, and nothing else is.
TEST(DeadlineWatch, MeetsEveryDeadlineAtItsTimeHoweverTheyMove) {
    const Clock::duration shortest = milliseconds(50);
    std::mt19937 random(16);
    std::uniform_int_distribution<int> gap_ms(0, 150);
    std::uniform_int_distribution<int> choice(0, 9);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        DeadlineWatch watch(shortest);
        Clock::time_point wake = watch.check(start).wake_at;
        Clock::time_point now = start;
        Clock::time_point in_force = Clock::time_point::max();  // as clear() leaves it
        std::vector<Clock::time_point> cancelled;
        std::vector<Clock::time_point> due;
        for (int operation = 0; operation < 50; ++operation) {
            now += milliseconds(gap_ms(random));
            // Runs each wake-up due by now before the operation touches the deadline, as a real
            // watchdog thread would have done.
            while (wake <= now) {
                const DeadlineWatch::Step step = watch.check(wake);
                if (step.cancel_now) cancelled.push_back(wake);
                // A wake-up that did not move forward would keep this loop running for ever.
                ASSERT_GT(step.wake_at, wake);
                wake = step.wake_at;
            }
            // The deadline passed before this operation could move it, so a cancel is expected.
            // Both branches below replace in_force, so no deadline is recorded twice.
            if (in_force <= now) due.push_back(in_force);
            if (choice(random) == 0) {
                in_force = Clock::time_point::max();
                watch.clear();
            } else {
                // The pending wake-up is at most shortest after a check no later than now, so it
                // cannot fall after this deadline.
                in_force = now + shortest + milliseconds(gap_ms(random));
                watch.set(in_force);
            }
        }
        EXPECT_EQ(cancelled, due);
    }
}

}  // namespace
}  // namespace velmora
