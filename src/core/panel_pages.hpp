// What the panel shows: the page set that fits the snapshot, and the rotation through it.
#pragma once

#include <cstddef>
#include <vector>

#include "core/clock.hpp"
#include "core/cue.hpp"
#include "core/model.hpp"

namespace velmora {

// In order of precedence: "NO DATA" while the feed is not healthy (whatever rows an earlier
// feed left), the clock page at `now` while the queue is empty, else the queue's pages, the
// first row marked while the plant is paused. Never empty.
std::vector<Page> pages_to_show(const Snapshot& snapshot, const LocalDateTime& now);

// The rotation keeps its index while the set is rebuilt every cycle: the page at the index
// goes out, or the first one when the set has shrunk below it.
std::size_t page_to_push(std::size_t index, std::size_t page_count);

// After a push, failed or not, so that a failing page is not retried before the others. A
// count of 0 counts as 1.
std::size_t next_page_index(std::size_t pushed, std::size_t page_count);

}  // namespace velmora
