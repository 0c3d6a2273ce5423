// Reading the local clock: the time zone's offset and the current local date-time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"

namespace velmora::platform {

// The local time zone's UTC offset in seconds at the given instant, or none when the
// system cannot tell.
std::optional<std::int32_t> local_utc_offset(std::chrono::system_clock::time_point instant);

// The current local date-time, or UTC (offset zero) when the local offset cannot be determined.
// Never fails.
LocalDateTime local_now();

}  // namespace velmora::platform
