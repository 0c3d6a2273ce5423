/*
 * Checks the conversion of a clock instant plus an offset in seconds into calendar fields. The utc
 * helper builds the instants, to_local_date_time converts them, and describe makes a mismatch
 * readable. One test covers carries and borrows across day, month and year limits; the other
 * covers the cut to whole microseconds.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point utc(year_month_day date, microseconds time_of_day = 0us) {
    return system_clock::time_point(sys_days(date) + time_of_day);
}

// Numbers are not zero-padded, so five past seven prints as 7:5.
std::string describe(const LocalDateTime& t) {
    return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + "." +
           std::to_string(t.microsecond) + " offset " + std::to_string(t.utc_offset_s);
}

TEST(ToLocalDateTime, ShiftsByOffsetAcrossDayMonthAndYear) {
    struct Case {
        system_clock::time_point instant;
        std::int32_t offset_s;
        LocalDateTime expected;
    };
    // Expected fields run from year down to microsecond, then the offset, which is returned
    // unchanged. For example, 02:00 on 1 January 2025 with -18000 s becomes 21:00 on 31 December
    // 2024. The last case lies one microsecond before the epoch: rounding towards zero instead of
    // down would land in 1970.
    const Case cases[] = {
        {utc(1970y / 1 / 1), 0, {1970, 1, 1, 0, 0, 0, 0, 0}},
        {utc(2024y / 2 / 29, 12h + 34min + 56s + 789012us), 0, {2024, 2, 29, 12, 34, 56, 789012, 0}},
        {utc(2024y / 2 / 28, 23h + 30min), 3600, {2024, 2, 29, 0, 30, 0, 0, 3600}},
        {utc(2024y / 3 / 1, 30min), -3600, {2024, 2, 29, 23, 30, 0, 0, -3600}},
        {utc(2023y / 3 / 1, 30min), -3600, {2023, 2, 28, 23, 30, 0, 0, -3600}},
        {utc(2100y / 2 / 28, 23h), 7200, {2100, 3, 1, 1, 0, 0, 0, 7200}},  // 2100 is no leap year
        {utc(2025y / 1 / 1, 2h), -5 * 3600, {2024, 12, 31, 21, 0, 0, 0, -5 * 3600}},
        {utc(2024y / 12 / 31, 23h + 59min + 59s + 999999us), 1, {2025, 1, 1, 0, 0, 0, 999999, 1}},
        {utc(2023y / 6 / 15, 10h), 5 * 3600 + 45 * 60, {2023, 6, 15, 15, 45, 0, 0, 20700}},
        {utc(2023y / 6 / 15, 10h), -(9 * 3600 + 30 * 60), {2023, 6, 15, 0, 30, 0, 0, -34200}},
        {utc(2023y / 6 / 15), 14 * 3600, {2023, 6, 15, 14, 0, 0, 0, 50400}},
        {utc(2023y / 6 / 15), -12 * 3600, {2023, 6, 14, 12, 0, 0, 0, -43200}},
        {utc(1970y / 1 / 1) - 1us, 0, {1969, 12, 31, 23, 59, 59, 999999, 0}},
    };
    for (const auto& c : cases) {
        const LocalDateTime got = to_local_date_time(c.instant, c.offset_s);
        EXPECT_EQ(got, c.expected) << "got " << describe(got) << ", expected " << describe(c.expected);
    }
}

TEST(ToLocalDateTime, DropsPrecisionBelowMicroseconds) {
    // 123456789 ns is 123456.789 µs, so rounding would give 123457 where 123456 is expected. The
    // cast is needed because the system clock's tick may be coarser than a nanosecond.
    const auto instant = utc(2024y / 5 / 6, 7h) + duration_cast<system_clock::duration>(123456789ns);
    const LocalDateTime got = to_local_date_time(instant, 0);
    EXPECT_EQ(got.second, 0u);
    EXPECT_EQ(got.microsecond, 123456u);
}

}  // namespace
}  // namespace velmora
