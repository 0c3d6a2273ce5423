// Wall-clock time as the plant sees it: local date and time with the UTC offset in force; and
// how a waiting time is written in messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {

struct LocalDateTime {
    int year = 1970;
    unsigned month = 1;  // 1-12
    unsigned day = 1;    // 1-31
    unsigned hour = 0;   // 0-23
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t microsecond = 0;
    std::int32_t utc_offset_s = 0;

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Breaks a UTC instant into calendar fields shifted by the given offset.
LocalDateTime to_local_date_time(std::chrono::system_clock::time_point instant, std::int32_t utc_offset_s);

// "30s" for a time in whole seconds, as the program's limits are; a shorter one (a test's) in
// milliseconds rather than rounded to a number that was never the limit: "250ms".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace velmora
