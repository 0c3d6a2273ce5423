// The loop that keeps the snapshot in step with the manager's event stream, reconnecting
// after each loss.
#pragma once

#include "core/config.hpp"
#include "core/feed.hpp"
#include "core/model.hpp"
#include "io/cancel.hpp"
#include "platform/async.hpp"

namespace velmora {

inline constexpr std::chrono::seconds backoff{2};

// The loop's clock; the default is the program's, tests pass a short one.
struct StreamTimings {
    // Between two connection attempts; fixed, it does not grow with repeated failures.
    std::chrono::steady_clock::duration backoff = velmora::backoff;
};

// The stream's callback: rows and plant flag of one decoded feed into the snapshot, marked
// current and healthy.
void store_feed(SharedSnapshot& snapshot, Feed feed);

// Keeps the snapshot in step with the manager's event stream, reconnecting after the
// back-off, until the token is cancelled during a back-off wait.
awaitable<void> stream_loop(Config config, SnapshotHandle snapshot, CancellationToken token,
                            StreamTimings timings = {});

}  // namespace velmora
