// Minutes until a vehicle's turn, from the orders ahead of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model.hpp"

namespace velmora {

// Sum of the orders' until_finished_s (absent if any lacks one), in minutes, rounded half
// away from zero, clamped at 0 and saturated at the 32-bit maximum.
std::optional<std::uint32_t> estimate_eta(std::span<const Order> ahead);

// The same conversion from an already summed total of seconds.
std::uint32_t seconds_to_eta_minutes(double total_s);

}  // namespace velmora
