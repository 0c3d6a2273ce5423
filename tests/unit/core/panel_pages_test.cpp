/*
 * Tests how a snapshot becomes the four-line pages for the panel and how the rotation steps
 * through them. pages_to_show picks between the no-data message, the clock and the queue; paginate
 * splits rows into pages whose lines equal those of format_line. page_to_push and next_page_index
 * work as a pair that keeps the index in range while the number of pages changes between cycles.
 * The expected texts are exact, because a line has a limit in bytes and the rules for what gives
 * way at that limit are part of the result.
 */
#include "core/panel_pages.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

CueRow row(std::size_t position, std::uint32_t eta_min) {
    return CueRow{position, "P" + std::to_string(position), eta_min, OrderState::Production};
}

std::vector<CueRow> rows(std::size_t count) {
    std::vector<CueRow> out;
    // Row i gets the ETA i - 1, so the first one has 0 and its line carries no ETA: rows(2) reads
    // 1 P1 and 2 P2 1m.
    for (std::size_t i = 1; i <= count; ++i) out.push_back(row(i, static_cast<std::uint32_t>(i - 1)));
    return out;
}

// Leaving plant_running out makes the state unknown, which must count as not paused.
Snapshot snapshot(bool data_ok, std::vector<CueRow> queue, std::optional<bool> plant_running = std::nullopt) {
    Snapshot s;
    s.data_ok = data_ok;
    s.rows = std::move(queue);
    s.plant_running = plant_running;
    return s;
}

TEST(PagesToShow, TheSetThatFitsTheSnapshot) {
    // The 41 seconds must not show: the clock line holds hours and minutes.
    const LocalDateTime now{.year = 2026, .month = 1, .day = 9, .hour = 0, .minute = 0, .second = 41};
    const PanelPage no_data = {"NO DATA", "", "", ""};
    const PanelPage clock = {"09.01.2026", "00:00", "", ""};
    struct Case {
        std::string name;
        Snapshot snapshot;
        std::vector<PanelPage> pages;
    };
    // The cases fix the order of the choice. A false data_ok wins over rows and pause alike, then
    // an empty queue gives the clock even when the plant is paused, and after that the rows are
    // paged. Nine rows fill 4 + 4 + 1 lines, with empty strings making up the last page.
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
    // Traced for the counts 3, 3, 1, 1: pages 0 and 1 go out, the index then stands at 2, which a
    // set of one page does not have, so page 0 goes out and stays. With 3, 3, 2 the index 2 equals
    // the count and is out of range too, while with 3, 2, 2 the index 1 still fits.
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
            // The index is checked against the new count before use, and advanced from the page
            // actually shown. Advancing from the old index would carry on, after a shrink, from a
            // page that is gone.
            const std::size_t shown = page_to_push(index, count);
            pushed.push_back(shown);
            index = next_page_index(shown, count);
        }
        EXPECT_EQ(pushed, c.pushed);
    }
}

TEST(PageRotation, AnEmptySetCountsAsOnePage) {
    EXPECT_EQ(page_to_push(0, 0), 0u);
    EXPECT_EQ(next_page_index(0, 0), 0u);
    // Index 5 with no pages must come back to 0; a plain remainder by the count would divide by
    // zero.
    EXPECT_EQ(next_page_index(5, 0), 0u);
}

TEST(EtaStr, Texts) {
    const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
        {std::nullopt, "???"}, {0u, ""}, {1u, "1m"}, {12u, "12m"}, {135u, "135m"}, {4294967295u, "4294967295m"},
    };
    for (const auto& [eta, expected] : cases) EXPECT_EQ(eta_str(eta), expected);
}

TEST(FormatLine, FieldsAndLimits) {
    // Twenty digits where size_t has 64 bits, as the expected literals below assume. With the
    // space after it, 11 of the 32 bytes are left for the plate.
    constexpr std::size_t max_position = std::numeric_limits<std::size_t>::max();
    struct Case {
        CueRow row;
        bool paused;
        std::string expected;
    };
    // The limit counts bytes. With 24 letters the line is 1 + 1 + 24 + 1 + 5 = 32 and PAUZA fits;
    // with 25 it would be 33, so the last field goes together with its space. A plate too long by
    // itself is clipped: 12 and a space leave 29. The two-byte é would end at byte 33, so it is
    // left out whole and the line stays at 31.
    const Case cases[] = {
        {{3, "1AB2345", 12u, {}}, false, "3 1AB2345 12m"},
        {{3, "1AB2345", std::nullopt, {}}, false, "3 1AB2345 ???"},
        {{3, "1AB2345", 0u, {}}, false, "3 1AB2345"},
        {{1, "1AB2345", 0u, {}}, true, "1 1AB2345 PAUZA"},
        {{1, "1AB2345", 0u, {}}, false, "1 1AB2345"},
        {{2, "1AB2345", 4u, {}}, true, "2 1AB2345 4m"},
        {{1, std::string(24, 'p'), 0u, {}}, true, "1 " + std::string(24, 'p') + " PAUZA"},  // exactly 32
        {{1, std::string(25, 'p'), 0u, {}}, true, "1 " + std::string(25, 'p')},             // trailing dropped whole
        {{9, std::string(28, 'p'), 135u, {}}, false, "9 " + std::string(28, 'p')},
        {{9, std::string(30, 'p'), std::nullopt, {}}, false, "9 " + std::string(30, 'p')},
        {{12, std::string(40, 'p'), 5u, {}}, false, "12 " + std::string(29, 'p')},
        {{12, std::string(28, 'p') + "é", 5u, {}}, false, "12 " + std::string(28, 'p')},
        {{max_position, std::string(40, 'p'), 5u, {}}, false, "18446744073709551615 " + std::string(11, 'p')},
        {{max_position, "", 12u, {}}, false, "18446744073709551615  12m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string line = format_line(c.row, c.paused);
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(line.size(), line_max_bytes);
    }
}

// Rows two minutes apart, the first one next.
std::vector<CueRow> spaced_rows(std::size_t n) {
    std::vector<CueRow> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(CueRow{i, "P" + std::to_string(i), 2 * (i - 1), {}});
    return out;
}

TEST(Paginate, FourLinesPerPage) {
    // No rows give no pages at all; the clock for an empty queue comes from pages_to_show.
    EXPECT_TRUE(paginate({}, false).empty());
    EXPECT_EQ(paginate(spaced_rows(1), true), (std::vector<PanelPage>{{"1 P1 PAUZA", "", "", ""}}));
    EXPECT_EQ(paginate(spaced_rows(5), false),
              (std::vector<PanelPage>{{"1 P1", "2 P2 2m", "3 P3 4m", "4 P4 6m"}, {"5 P5 8m", "", "", ""}}));
    EXPECT_EQ(paginate(spaced_rows(8), true),
              (std::vector<PanelPage>{{"1 P1 PAUZA", "2 P2 2m", "3 P3 4m", "4 P4 6m"},
                                      {"5 P5 8m", "6 P6 10m", "7 P7 12m", "8 P8 14m"}}));
    const auto many = spaced_rows(13);
    const auto pages = paginate(many, false);
    ASSERT_EQ(pages.size(), 4u);
    for (std::size_t k = 0; k < many.size(); ++k) EXPECT_EQ(pages[k / 4][k % 4], format_line(many[k], false));
}

TEST(ClockPage, DateAndTime) {
    // The second case is a microsecond short of 07:06 and must still say 07:05, and neither offset
    // may move the hour.
    const std::pair<LocalDateTime, PanelPage> cases[] = {
        {{2026, 1, 9, 0, 0, 0, 0, 0}, {"09.01.2026", "00:00", "", ""}},
        {{2025, 3, 1, 7, 5, 59, 999999, 3600}, {"01.03.2025", "07:05", "", ""}},
        {{1999, 12, 31, 23, 59, 0, 0, -18000}, {"31.12.1999", "23:59", "", ""}},
    };
    for (const auto& [when, expected] : cases) EXPECT_EQ(clock_page(when), expected);
}

TEST(MessagePage, TransliteratedThenClipped) {
    // The last case shows the order: its accented letters take two bytes before transliteration
    // and one after, so clipping first would leave fewer than 32 characters. Done in the tested
    // order, the line ends after dabels, 32 bytes in.
    const std::pair<std::string, PanelPage> cases[] = {
        {"NO DATA", {"NO DATA", "", "", ""}},
        {"", {"", "", "", ""}},
        {std::string(40, 'm'), {std::string(32, 'm'), "", "", ""}},
        {"Příliš žluťoučký kůň úpěl ďábelské ódy", {"Prilis zlutoucky kun upel dabels", "", "", ""}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(message_page(text), expected);
}

}  // namespace
}  // namespace velmora
