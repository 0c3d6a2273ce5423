/*
 * Checks platform::local_now() by taking it between two readings of the system clock and turning
 * its fields back into an instant that must lie between them.
 */
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Text for failure messages only; the numbers are not padded.
std::string describe(const LocalDateTime& t) {
    return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + "." +
           std::to_string(t.microsecond) + " offset " + std::to_string(t.utc_offset_s);
}

// Turns the fields back into the instant they name, to check the offset's sign and size.
system_clock::time_point instant_of(const LocalDateTime& t) {
    // Builds the local wall time as if it were UTC; the offset is taken out afterwards.
    const year_month_day date{year(t.year), month(t.month), day(t.day)};
    const auto local = sys_days(date) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
                       microseconds(t.microsecond);
    // Local time is UTC plus the offset, so 14:00 with an offset of 7200 names 12:00 UTC.
    return system_clock::time_point(local - seconds(t.utc_offset_s));
}

TEST(LocalNow, IsTheCurrentInstantInTheLocalOffset) {
    const auto before = system_clock::now();
    const LocalDateTime current = platform::local_now();
    const auto after = system_clock::now();

    // Where no offset can be found, local_now() has to report 0.
    EXPECT_EQ(current.utc_offset_s, platform::local_utc_offset(after).value_or(0));
    EXPECT_LE(current.utc_offset_s, 14 * 3600);
    EXPECT_GE(current.utc_offset_s, -12 * 3600);
    // Microsecond truncation may put the reading just before `before`.
    EXPECT_GE(instant_of(current), time_point_cast<microseconds>(before) - 1us) << describe(current);
    // Truncation only moves the reading back, so this side needs no slack.
    EXPECT_LE(instant_of(current), after) << describe(current);
}

}  // namespace
}  // namespace velmora
