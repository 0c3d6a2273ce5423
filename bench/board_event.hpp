// Deterministic manager events and snapshots of a given size, shared by the benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/model.hpp"

namespace velmora::bench {

// The board layout's JSON text for n orders, compact, on one line, as the manager sends it:
// mostly in production or ready, one in twenty withdrawn, some Czech plates, a few orders
// known only by their id, a running plant.
std::string board_json(std::size_t n);

// The same document framed as one Server-Sent Event: "data: <json>\n\n".
std::string board_event(std::size_t n);

// n visible orders with plates and times, ready for build_cue.
std::vector<Order> visible_orders(std::size_t n);

}  // namespace velmora::bench
