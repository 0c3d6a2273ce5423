#pragma once

#include "platform/async.hpp"
#include "io/cancel.hpp"
#include "core/config.hpp"
#include "core/feed.hpp"
#include "core/model.hpp"

namespace velmora {

inline constexpr std::chrono::seconds backoff{2};

// The stream's callback: rows and plant flag of one decoded feed into the snapshot, marked
// current and healthy.
void store_feed(SharedSnapshot& snapshot, Feed feed);

// Keeps the snapshot in step with the manager's event stream, reconnecting after a fixed
// delay, until the token is cancelled during a back-off wait.
awaitable<void> stream_loop(Config config, SnapshotHandle snapshot, CancellationToken token);

}  // namespace velmora
