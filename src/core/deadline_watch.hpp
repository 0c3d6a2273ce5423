// The timing rules of a connection's one watchdog: when its reads and writes are past their
// deadline, and when to look again. Free of timers and sockets: the caller brings the time and
// does the cancelling, so the rules can be checked on a clock of the test's own.
//
// Contract: a deadline set at least `shortest` after the moment it is set is seen as passed at
// the first check at or after it, and the watchdog, waking at the times check() names, checks
// no later than the deadline itself. Waking at most `shortest` apart is what makes this hold
// without re-arming the timer whenever a deadline moves: a deadline set between two checks
// lies at or beyond the next wake-up. A request then costs no timer operation at all, where
// racing a timer against each of its reads and writes cost three races.
#pragma once

#include <chrono>

namespace velmora {

class DeadlineWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A `shortest` below a millisecond is taken as one: the watchdog must not spin.
    explicit DeadlineWatch(Clock::duration shortest);

    // Moving the deadline is all an operation does about its timeout; a new deadline clears
    // the expiry of the last one.
    void set(Clock::time_point deadline) {
        deadline_ = deadline;
        expired_ = false;
    }
    // For what another timer bounds, and between operations.
    void clear() { set(Clock::time_point::max()); }

    // The deadline passed, and what was under way has been (or is being) cancelled.
    bool expired() const { return expired_; }

    struct Step {
        bool cancel_now;            // the deadline has just passed: cancel what is under way
        Clock::time_point wake_at;  // when to check again
    };
    // What the watchdog does at `now`. An expiry is reported once; after it the watchdog only
    // keeps waking until a new deadline is set.
    Step check(Clock::time_point now);

private:
    Clock::duration shortest_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool expired_ = false;
};

}  // namespace velmora
