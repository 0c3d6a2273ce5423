#include "app/timings.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

milliseconds ms(std::chrono::steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

// Every timing of the program, by name, so that one left out of the division shows by name.
std::vector<std::pair<const char*, milliseconds>> all_of(const ProgramTimings& t) {
    return {{"stream backoff", ms(t.stream.backoff)},
            {"stream read timeout", ms(t.stream.read_timeout)},
            {"stream answer patience", t.stream.answer_patience},
            {"page interval", ms(t.panel.page_interval)},
            {"sender limit", t.panel.sender_limit},
            {"request timeout", ms(t.web.request_timeout)},
            {"idle timeout", ms(t.web.idle_timeout)},
            {"close linger", ms(t.web.close_linger)},
            {"quit poll", ms(t.quit_poll)},
            {"panel shutdown wait", t.panel_shutdown_wait},
            {"watchdog stamp", t.watchdog.stamp_every},
            {"watchdog limit", t.watchdog.limit},
            {"watchdog alive", t.watchdog.alive_every},
            {"stream repeat report", ms(t.stream.repeat_report_every)},
            {"panel repeat report", ms(t.panel.repeat_report_every)},
            {"web repeat report", ms(t.web.repeat_report_every)}};
}

TEST(DividedTimings, ADivisorOfOneKeepsEveryDefault) {
    const auto defaults = all_of(ProgramTimings{});
    EXPECT_EQ(all_of(divided_timings(ProgramTimings{}, 1)), defaults);
    EXPECT_EQ(divided_timings(ProgramTimings{}, 1).divisor, 1u);
}

TEST(DividedTimings, EveryTimingGetsShorterAndNoneBelowWhatItsOperationNeeds) {
    const ProgramTimings defaults;
    for (const unsigned divisor : {2u, 10u, 672u, 100'000u}) {
        const ProgramTimings d = divided_timings(defaults, divisor);
        EXPECT_EQ(d.divisor, divisor);
        const auto before = all_of(defaults);
        const auto after = all_of(d);
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(testing::Message() << before[i].first << ", divided by " << divisor);
            EXPECT_LT(after[i].second, before[i].second);
            EXPECT_GE(after[i].second, 10ms);
        }
        // Limits a real process or client must meet, and the watchdog's stall limit.
        EXPECT_GE(d.panel.sender_limit, 2s);
        EXPECT_GE(d.stream.read_timeout, 2s);
        EXPECT_GE(d.stream.answer_patience, 2s);
        EXPECT_GE(d.web.request_timeout, 2s);
        EXPECT_GE(d.web.idle_timeout, 2s);
        EXPECT_GE(d.watchdog.limit, 20s);
        // The shutdown wait covers a push under way and the blank page after it.
        EXPECT_GE(d.panel_shutdown_wait, 2 * d.panel.sender_limit);
        EXPECT_LT(d.watchdog.stamp_every, d.watchdog.limit);
        EXPECT_LT(d.watchdog.alive_every, d.watchdog.limit);
    }
}

TEST(DividedTimings, APauseIsDividedDownToItsFloorAndATimingAlreadyShorterIsKept) {
    ProgramTimings t;
    t.stream.backoff = 2s;
    t.panel.page_interval = 5ms;  // shorter than any floor already
    t.panel.sender_limit = 500ms;
    const ProgramTimings d = divided_timings(t, 100);
    EXPECT_EQ(ms(d.stream.backoff), 20ms);
    EXPECT_EQ(ms(d.panel.page_interval), 5ms);
    EXPECT_EQ(d.panel.sender_limit, 500ms);
    EXPECT_EQ(ms(divided_timings(t, 1000).stream.backoff), 10ms);
}

TEST(DividedTimings, DividingTwiceMultipliesTheDivisors) {
    EXPECT_EQ(divided_timings(divided_timings(ProgramTimings{}, 3), 4).divisor, 12u);
}

}  // namespace
}  // namespace velmora
