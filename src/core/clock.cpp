#include "core/clock.hpp"

#include <fmt/format.h>

namespace velmora {

LocalDateTime to_local_date_time(std::chrono::system_clock::time_point instant, std::int32_t utc_offset_s) {
    using namespace std::chrono;
    const auto shifted = time_point_cast<microseconds>(instant) + seconds(utc_offset_s);
    // Rounds down, also before 1970: one second before the epoch is 23:59:59 of the previous day,
    // not a negative time.
    const auto day_point = floor<days>(shifted);
    const year_month_day date{day_point};
    const hh_mm_ss<microseconds> time{shifted - day_point};
    LocalDateTime out;
    out.year = static_cast<int>(date.year());
    out.month = static_cast<unsigned>(date.month());
    out.day = static_cast<unsigned>(date.day());
    out.hour = static_cast<unsigned>(time.hours().count());
    out.minute = static_cast<unsigned>(time.minutes().count());
    out.second = static_cast<unsigned>(time.seconds().count());
    out.microsecond = static_cast<std::uint32_t>(time.subseconds().count());
    out.utc_offset_s = utc_offset_s;
    return out;
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration % std::chrono::seconds(1) == std::chrono::milliseconds::zero()) {
        return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    }
    return fmt::format("{}ms", duration.count());
}

}  // namespace velmora
