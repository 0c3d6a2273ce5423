#include "platform/limits.hpp"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace velmora::platform {

#ifdef _WIN32

// Windows sockets are not counted against a per-process descriptor limit.
std::size_t http_connection_cap() { return max_http_connections; }

#else

namespace {

// Children inherit the soft limit, and some programs walk every descriptor up to it, so it is
// raised no further than the server needs with room to spare.
constexpr rlim_t wanted_soft_limit = 4096;

rlim_t raised_soft_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted_soft_limit) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted_soft_limit
                                                          : std::min(limit.rlim_max, wanted_soft_limit);
        if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

}  // namespace

std::size_t http_connection_cap() {
    const rlim_t soft = raised_soft_limit();
    if (soft == RLIM_INFINITY) return max_http_connections;
    // A limit too small for the reserve still leaves one connection: the page stays reachable.
    if (soft <= descriptor_reserve) return 1;
    return std::min<std::size_t>(max_http_connections, static_cast<std::size_t>(soft - descriptor_reserve));
}

#endif

}  // namespace velmora::platform
