#include "app/timings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

milliseconds ms(std::chrono::steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

struct Timing {
    std::string name;
    TimingKind kind;
    milliseconds value;
    friend bool operator==(const Timing&, const Timing&) = default;
};

// Every timing of the program by name, from the list divided_timings divides.
std::vector<Timing> all_of(const ProgramTimings& t) {
    std::vector<Timing> timings;
    for_each_timing(t, [&](std::string_view name, TimingKind kind, const auto& timing) {
        timings.push_back({std::string(name), kind, ms(timing)});
    });
    return timings;
}

// The least a timing of each kind may become, whatever the divisor.
milliseconds floor_of(TimingKind kind) {
    switch (kind) {
    case TimingKind::pause: return 10ms;
    case TimingKind::limit: return 2s;
    case TimingKind::stall: return 20s;
    }
    return {};
}

TEST(DividedTimings, TheListNamesEachTimingOnce) {
    const auto timings = all_of(ProgramTimings{});
    std::set<std::string> names;
    for (const auto& timing : timings) EXPECT_TRUE(names.insert(timing.name).second) << timing.name;
    // Each field is a reference into the struct: setting it through the list changes that field.
    ProgramTimings changed;
    for_each_timing(changed, [](std::string_view, TimingKind, auto& timing) { timing = 7ms; });
    for (const auto& timing : all_of(changed)) EXPECT_EQ(timing.value, 7ms) << timing.name;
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
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(testing::Message() << before[i].name << ", divided by " << divisor);
            EXPECT_LT(after[i].value, before[i].value);
            EXPECT_GE(after[i].value, floor_of(before[i].kind));
        }
        // The kinds themselves: what a real process or client must meet is a limit, and the
        // watchdog's limit is the stall one.
        EXPECT_GE(d.panel.sender_limit, 2s);
        EXPECT_GE(d.stream.read_timeout, 2s);
        EXPECT_GE(d.web.request_timeout, 2s);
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
