/*
 * Checks how a snapshot of the order queue becomes panel pages of four lines, and how an index
 * moves through those pages from cycle to cycle. Small builders make rows with predictable text,
 * so each table entry can spell out whole pages. The rotation test carries the index the way a
 * caller must: page_to_push fits it to the current page count first, and next_page_index then
 * steps from the page shown, not from the old index.
 */
#include "core/panel_pages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

CueRow row(std::size_t position, std::uint32_t eta_min) {
    return CueRow{position, "P" + std::to_string(position), eta_min, OrderState::Production};
}

// Positions count from 1 and ETAs from 0, so the first row has no minutes left and prints as "1
// P1", while the third prints as "3 P3 2m".
std::vector<CueRow> rows(std::size_t count) {
    std::vector<CueRow> out;
    for (std::size_t i = 1; i <= count; ++i) out.push_back(row(i, static_cast<std::uint32_t>(i - 1)));
    return out;
}

// An omitted plant_running stays nullopt, which the tables keep apart from false: only an explicit
// false brings out PAUZA.
Snapshot snapshot(bool data_ok, std::vector<CueRow> queue, std::optional<bool> plant_running = std::nullopt) {
    Snapshot s;
    s.data_ok = data_ok;
    s.rows = std::move(queue);
    s.plant_running = plant_running;
    return s;
}

TEST(PagesToShow, TheSetThatFitsTheSnapshot) {
    // Midnight and single-digit day and month show the zero padding; the 41 seconds must not
    // appear in "00:00".
    const LocalDateTime now{.year = 2026, .month = 1, .day = 9, .hour = 0, .minute = 0, .second = 41};
    const Page no_data = {"NO DATA", "", "", ""};
    const Page clock = {"09.01.2026", "00:00", "", ""};
    struct Case {
        std::string name;
        Snapshot snapshot;
        std::vector<Page> pages;
    };
    const std::vector<Case> cases = {
        {"no feed yet", Snapshot{}, {no_data}},
        {"failed connection keeps older rows out of sight", snapshot(false, rows(3)), {no_data}},
        {"failed connection while paused", snapshot(false, rows(3), false), {no_data}},
        {"empty queue shows the clock", snapshot(true, {}), {clock}},
        {"empty queue while paused shows the clock", snapshot(true, {}, false), {clock}},
        {"running plant", snapshot(true, rows(2), true), {{"1 P1", "2 P2 1m", "", ""}}},
        {"plant state not given is not paused", snapshot(true, rows(2)), {{"1 P1", "2 P2 1m", "", ""}}},
        {"paused plant marks the first row only", snapshot(true, rows(2), false), {{"1 P1 PAUZA", "2 P2 1m", "", ""}}},
        {"nine rows in three pages",
         snapshot(true, rows(9)),
         {{"1 P1", "2 P2 1m", "3 P3 2m", "4 P4 3m"},
          {"5 P5 4m", "6 P6 5m", "7 P7 6m", "8 P8 7m"},
          {"9 P9 8m", "", "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pages_to_show(c.snapshot, now), c.pages);
    }
}

// Each step is one cycle: the size of the set rebuilt for it, and the page that goes out.
TEST(PageRotation, StepsThroughTheSetAndStartsOverWhenItShrinks) {
    struct Case {
        std::string name;
        std::vector<std::size_t> page_counts;
        std::vector<std::size_t> pushed;
    };
    const std::vector<Case> cases = {
        {"one page again and again", {1, 1, 1}, {0, 0, 0}},
        {"nine rows: pages 1, 2, 3, then 1 again", {3, 3, 3, 3}, {0, 1, 2, 0}},
        {"the queue shrinks to one page while the index points at page 3", {3, 3, 1, 1}, {0, 1, 0, 0}},
        {"shrinking to a set that still holds the index keeps it", {3, 2, 2}, {0, 1, 0}},
        {"shrinking to the index starts over", {3, 3, 2}, {0, 1, 0}},
        {"growing carries on from the same index", {2, 4, 4, 4}, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> pushed;
        std::size_t index = 0;
        for (const std::size_t count : c.page_counts) {
            // With counts 3, 3, 1 the pages shown are 0 and 1, leaving index 2; a set of one page
            // no longer holds it, so page 0 goes out.
            const std::size_t shown = page_to_push(index, count);
            pushed.push_back(shown);
            index = next_page_index(shown, count);
        }
        EXPECT_EQ(pushed, c.pushed);
    }
}

// A count of zero must still give a usable index: even a stale 5 comes back as 0.
TEST(PageRotation, AnEmptySetCountsAsOnePage) {
    EXPECT_EQ(page_to_push(0, 0), 0u);
    EXPECT_EQ(next_page_index(0, 0), 0u);
    EXPECT_EQ(next_page_index(5, 0), 0u);
}

}  // namespace
}  // namespace velmora
