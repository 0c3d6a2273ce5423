#include "platform/local_time.hpp"

#include <ctime>

namespace velmora::platform {

std::optional<std::int32_t> local_utc_offset(std::chrono::system_clock::time_point instant) {
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    std::tm utc{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0 || gmtime_s(&utc, &t) != 0) return std::nullopt;
#else
    if (localtime_r(&t, &local) == nullptr || gmtime_r(&t, &utc) == nullptr) return std::nullopt;
#endif
    // Re-reading both broken-down times as if they were UTC gives their difference, which is
    // the offset; this avoids tm_gmtoff, which Windows lacks.
    local.tm_isdst = 0;
    utc.tm_isdst = 0;
    const auto as_utc = [](std::tm& tm) {
#ifdef _WIN32
        return _mkgmtime(&tm);
#else
        return timegm(&tm);
#endif
    };
    const std::time_t local_as_utc = as_utc(local);
    const std::time_t utc_as_utc = as_utc(utc);
    if (local_as_utc == static_cast<std::time_t>(-1) || utc_as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int32_t>(local_as_utc - utc_as_utc);
}

}  // namespace velmora::platform

namespace velmora::platform {

LocalDateTime local_now() {
    const auto instant = std::chrono::system_clock::now();
    return to_local_date_time(instant, local_utc_offset(instant).value_or(0));
}

}  // namespace velmora::platform
