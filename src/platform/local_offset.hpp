#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::platform {

// The local time zone's UTC offset in seconds at the given instant, or none when the
// system cannot tell.
std::optional<std::int32_t> local_utc_offset(std::chrono::system_clock::time_point instant);

}  // namespace velmora::platform
