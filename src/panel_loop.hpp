#pragma once

#include <chrono>

#include "async.hpp"
#include "cancel.hpp"
#include "config.hpp"
#include "model.hpp"

namespace velmora {

inline constexpr std::chrono::seconds PAGE_INTERVAL{5};

// Pushes one page of the current snapshot per cycle, then waits; on cancellation blanks the
// panel and ends.
awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token);

}  // namespace velmora
