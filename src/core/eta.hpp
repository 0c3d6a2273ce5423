// Minutes until a vehicle's turn, from the orders ahead of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/model.hpp"

namespace velmora {

// Sum of the orders' until_finished_s in queue order, in minutes, rounded half away from
// zero, clamped at 0 and saturated at the 32-bit maximum. Absent when an order lacks a
// value, or when the sum is NaN (+inf and -inf among the values).
std::optional<std::uint32_t> estimate_eta(std::span<const Order> ahead);

// The ETA for an already summed total of seconds, as estimate_eta gives it (absent for NaN).
std::optional<std::uint32_t> eta_for_total(double total_s);

// The minutes conversion alone: +inf saturates, -inf and NaN give 0.
std::uint32_t seconds_to_eta_minutes(double total_s);

}  // namespace velmora
