/*
 * Latches an expiry in expired_, so repeated checks ask for one cancel per deadline set.
 */
#include "core/deadline_watch.hpp"

#include <algorithm>

namespace velmora {

DeadlineWatch::DeadlineWatch(Clock::duration shortest)
    : shortest_(std::max<Clock::duration>(shortest, std::chrono::milliseconds(1))) {}

DeadlineWatch::Step DeadlineWatch::check(Clock::time_point now) {
    const bool cancel_now = !expired_ && now >= deadline_;
    if (cancel_now) expired_ = true;
    // With shortest_ at 100 ms and a deadline 30 ms away, this wakes in 30.
    return {cancel_now, expired_ ? now + shortest_ : std::min(deadline_, now + shortest_)};
}

}  // namespace velmora
