/*
 * Pins the text of HTTP dates for chosen Unix times and checks that a cache of that text agrees
 * with the time it is asked for. The first test formats whole seconds directly; the second drives
 * one cache object through a sequence of times within, after and before the second it last served.
 */
#include "core/http_date.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

TEST(HttpDate, FormatsImfFixdateInUtc) {
    struct Case {
        long long unix_seconds;
        const char* expected;
    };
    // The rows sit on edges: both sides of the epoch, of a new year and of the end of February,
    // and the last second with a four-digit year.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
        {946684800, "Sat, 01 Jan 2000 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap century
        {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit seconds
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 has no 29 February
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_seconds);
        EXPECT_EQ(format_http_date(sys_seconds(seconds(c.unix_seconds))), c.expected);
    }
}

TEST(HttpDate, CacheFollowsTheSecondInEitherDirection) {
    using std::chrono::milliseconds;
    const std::chrono::system_clock::time_point start{seconds(784111777)};
    HttpDateCache cache;
    struct Step {
        std::chrono::system_clock::duration offset;
        const char* expected;
    };
    // The order matters, as each step meets the text left by the one before. The last step goes
    // from :38 back to :36, so a cache renewed only when time advances would fail here.
    const Step steps[] = {
        {milliseconds(0), "Sun, 06 Nov 1994 08:49:37 GMT"},
        {milliseconds(999), "Sun, 06 Nov 1994 08:49:37 GMT"},
        {milliseconds(1000), "Sun, 06 Nov 1994 08:49:38 GMT"},
        {milliseconds(-1), "Sun, 06 Nov 1994 08:49:36 GMT"},  // the clock was set back
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.expected);
        EXPECT_EQ(cache.at(start + step.offset), step.expected);
    }
}

}  // namespace
}  // namespace velmora
