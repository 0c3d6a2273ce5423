#pragma once

#include <chrono>

#include "platform/async.hpp"
#include "io/cancel.hpp"
#include "core/config.hpp"
#include "core/model.hpp"

namespace velmora {

inline constexpr std::chrono::seconds PAGE_INTERVAL{5};

// Pushes one page of the current snapshot per cycle, then waits; on cancellation blanks the
// panel and ends.
awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token);

}  // namespace velmora
