/*
 * Writes a point in time as the date text that HTTP headers use, in GMT and with fixed English
 * names, and keeps the last text for further calls within the same second.
 */
#include "core/http_date.hpp"

#include <array>

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string format_http_date(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor rounds down before 1970 too, so `clock` is not negative: one second before the epoch
    // gives 31 Dec 1969 and 23:59:59.
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekday_names[weekday(day).c_encoding()],
                       static_cast<unsigned>(date.day()), month_names[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

// The returned view points into text_, so it holds only until a call with another second rewrites
// that text.
std::string_view HttpDateCache::at(std::chrono::system_clock::time_point now) {
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (second != second_) {
        second_ = second;
        text_ = format_http_date(second);
    }
    return text_;
}

}  // namespace velmora
