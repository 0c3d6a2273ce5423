// How many network connections the process can afford to hold at once.
#pragma once

#include <cstddef>

namespace velmora::platform {

inline constexpr std::size_t max_http_connections = 1024;
// Descriptors kept back for the rest of the process: the sender's pipes, the log, the
// manager stream, the runtime's own.
inline constexpr std::size_t descriptor_reserve = 64;

// The cap for simultaneous HTTP connections: max_http_connections, or less when the
// descriptor limit leaves less than that beside the reserve. On POSIX it first raises the
// soft descriptor limit towards the hard one (at most enough for the cap, the reserve and
// some room), so the usual soft limit of 1024 does not cut the cap short.
std::size_t http_connection_cap();

}  // namespace velmora::platform
