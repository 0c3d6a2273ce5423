/*
 * Checks the status page byte for byte: a Snapshot goes through make_index_template and
 * compose_page, and the result is compared with a page put together here from literal pieces.
 * page_cases supplies the snapshots with their expected text, which the string helpers build from
 * a queue block and the values shown under it. The second half covers PageCache, whose page must
 * follow writes made through SharedSnapshot's write guard, stay the same object while nothing is
 * written, and give way to a PanicUnwind once a writer has thrown. Expected strings take their
 * values already escaped, so the escaping is tested and not repeated here.
 */
#include "core/page.hpp"
#include "core/fault.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The expected page is assembled here from its fixed pieces, written out a second time and
// independently of the composer.

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    // Ends the last line with a line feed too, so whatever is appended to a joined block starts on
    // a fresh line.
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Stops inside the open content attribute: the refresh interval comes next, and piece_style begins
// with the quote and bracket that close the tag.
const std::string piece_head = join_lines({
    "<!DOCTYPE html>",
    "<html lang=\"cs\">",
    "  <head>",
    "    <meta charset=\"utf-8\">",
}) + "    <meta http-equiv=\"refresh\" content=\"";

// The joined lines already end with a line feed, so the one added at the end leaves an empty line
// after the heading, followed by the four spaces that stand before the queue block.
const std::string piece_style = "\">\n" + join_lines({
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    "    <title>Fronta vozidel</title>",
    "    <style>",
    "      :root { color-scheme: light dark; }",
    "      body {",
    "          font-family: sans-serif;",
    "          background: light-dark(#fff, #111);",
    "          color: light-dark(#111, #eee);",
    "          margin: 0;",
    "          padding: 1em;",
    "      }",
    "      h1 { font-size: 1.6em; margin: 0 0 0.5em 0; }",
    "      table { border-collapse: collapse; width: 100%; max-width: 40em; font-size: 1.5em; }",
    "      td { text-align: left; padding: 0.4em 0.6em; border-bottom: 1px solid light-dark(#ddd, #333); }",
    "      .pos { width: 3em; color: light-dark(#777, #888); }",
    "      .eta { text-align: right; color: light-dark(#070, #9f9); }",
    "      .production td { background: light-dark(#e4f2e4, #1d2b1d); }",
    "      .ready td { background: light-dark(#f2f2e0, #2b2a1d); }",
    "      .status { margin-top: 1em; font-size: 0.85em; color: light-dark(#777, #888); }",
    "      .error { color: light-dark(#c00, #f99); font-weight: bold; }",
    "      .ok { color: light-dark(#070, #9f9); }",
    "      .big { font-size: 2.2em; font-weight: bold; text-align: center; padding: 1em; }",
    "    </style>",
    "  </head>",
    "  <body>",
    "    <h1>Fronta vozidel</h1>",
}) + "\n    ";

// Begins with its own line feed, so the four spaces that end piece_style stay behind as a line of
// blanks. Trimming them would break the byte comparison.
const std::string banner_block = "\n    <div class=\"big error\">NO DATA</div>\n    ";
// The letter d is written \x64 because a hex escape takes in as many hex digits as follow: a plain
// d after \xA1 would be read as part of that escape.
const std::string no_vehicles_block = "\n    <div class=\"big\">\xC5\xBE\xC3\xA1\x64n\xC3\xA1 vozidla</div>\n    ";

// Cells are given already escaped; an empty class gives the bare tag.
struct ExpectedRow {
    std::string row_class;
    std::string position;
    std::string plate;
    std::string eta;
};

std::string table_block(const std::vector<ExpectedRow>& rows) {
    // Rows are set apart by a line of eight spaces: the end of a row writes the blanks, and the
    // next row opens with a line feed of its own. The blanks after the last row stay as well.
    std::string out = "\n    <table>\n      <tbody>\n        ";
    for (const auto& row : rows) {
        out += "\n        <tr";
        if (!row.row_class.empty()) out += " class=\"" + row.row_class + "\"";
        out += ">\n          <td class=\"pos\">" + row.position + "</td>\n          <td>" + row.plate +
               "</td>\n          <td class=\"eta\">" + row.eta + "</td>\n        </tr>\n        ";
    }
    return out + "\n      </tbody>\n    </table>\n    ";
}

// The line feed and indent after the span are there even without an error, which leaves a line of
// blanks. The flag picks the word and the text is printed whenever it is not empty, so OK can
// stand beside an error. The text goes in as given, so callers pass it escaped.
std::string health(bool ok, const std::string& error) {
    std::string out = ok ? "<span class=\"ok\">OK</span>" : "<span class=\"error\">CHYBA</span>";
    out += "\n        ";
    if (!error.empty()) out += "(" + error + ")";
    return out;
}

std::string expected_page(const std::string& queue_block, const std::string& updated, bool data_ok,
                          const std::string& data_error, bool panel_ok, const std::string& panel_error) {
    // The 5 is the refresh interval that fills the attribute left open by piece_head. The page
    // ends right at the closing html tag, with no line feed after it.
    return piece_head + "5" + piece_style + queue_block +
           "\n\n    <div class=\"status\">\n      <div>Aktualizov\xC3\xA1no: " + updated +
           "</div>\n      <div>\n        Data:\n        " + health(data_ok, data_error) +
           "\n      </div>\n      <div>\n        Panel:\n        " + health(panel_ok, panel_error) +
           "\n      </div>\n    </div>\n  </body>\n</html>";
}

LocalDateTime at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    LocalDateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    // With 999999 microseconds and an offset of 3600 seconds, a formatter that rounded or shifted
    // the time would give itself away: 06:05:09 would turn into 06:05:10 or move by an hour.
    t.microsecond = 999999;
    t.utc_offset_s = 3600;
    return t;
}

CueRow cue(std::size_t position, std::string plate, std::optional<std::uint32_t> eta, OrderState state) {
    return CueRow{position, std::move(plate), eta, state};
}

struct PageCase {
    const char* name;
    Snapshot snapshot;
    std::string expected;
};

std::vector<PageCase> page_cases() {
    std::vector<PageCase> cases;

    // A default Snapshot has both health flags false, no error texts and no update time, hence two
    // CHYBA entries with nothing in parentheses and the word never.
    cases.push_back({"initial", Snapshot{}, expected_page(banner_block, "never", false, "", false, "")});

    {
        Snapshot s;
        s.data_ok = true;
        s.panel_ok = true;
        s.plant_running = true;
        s.updated = at(2025, 3, 7, 6, 5, 9);
        s.rows = {cue(1, "1A2 3456", 12, OrderState::Production), cue(2, "BB", std::nullopt, OrderState::Ready),
                  cue(5, "CC", 0, OrderState::Other), cue(9, "DD", 7, OrderState::Deleted)};
        cases.push_back({"every row class and ETA form", s,
                         expected_page(table_block({{"production", "1", "1A2 3456", "12 min"},
                                                    {"ready", "2", "BB", "???"},
                                                    {"", "5", "CC", ""},
                                                    {"", "9", "DD", "7 min"}}),
                                       "2025-03-07 06:05:09", true, "", true, "")});
    }
    {
        Snapshot s;
        s.data_ok = true;
        // panel_ok keeps its default here, so the data line says OK while the panel line says
        // CHYBA: the two flags are shown independently.
        s.updated = at(2024, 12, 31, 23, 59, 58);
        cases.push_back({"no rows", s, expected_page(no_vehicles_block, "2024-12-31 23:59:58", true, "", false, "")});
    }
    {
        Snapshot s;
        s.data_ok = false;
        s.data_error = "cannot connect: Connection refused";
        s.updated = at(2025, 1, 2, 3, 4, 5);
        // This row must not reach the page: with data_ok false the banner replaces the table,
        // though the rows are still in the snapshot.
        s.rows = {cue(1, "OLD", 3, OrderState::Production)};
        cases.push_back({"old rows while data is down", s,
                         expected_page(banner_block, "2025-01-02 03:04:05", false, "cannot connect: Connection refused",
                                       false, "")});
    }
    {
        // Position 1 is not first in the list: the pause follows the position value.
        Snapshot s;
        s.data_ok = true;
        s.plant_running = false;
        // SECOND has position 1, so PAUZA takes the place of its 9 min, while FIRST keeps 4 min
        // although it heads the list.
        s.rows = {cue(2, "FIRST", 4, OrderState::Ready), cue(1, "SECOND", 9, OrderState::Production),
                  cue(3, "THIRD", std::nullopt, OrderState::Other)};
        cases.push_back({"paused plant", s,
                         expected_page(table_block({{"ready", "2", "FIRST", "4 min"},
                                                    {"production", "1", "SECOND", "PAUZA"},
                                                    {"", "3", "THIRD", "???"}}),
                                       "never", true, "", false, "")});
    }
    {
        Snapshot s;
        s.data_ok = true;
        // The five characters that HTML gives a meaning come out as decimal references: 38 for the
        // ampersand, 60 and 62 for the angle brackets, 34 for the double quote and 39 for the
        // single one.
        s.rows = {cue(1, "A&B<C>D\"E'F", 1, OrderState::Other)};
        cases.push_back({"plate escaping", s,
                         expected_page(table_block({{"", "1", "A&#38;B&#60;C&#62;D&#34;E&#39;F", "1 min"}}), "never",
                                       true, "", false, "")});
    }
    {
        Snapshot s;
        s.data_ok = false;
        // The bytes above 0x7F must pass through untouched, while the two angle brackets turn into
        // references.
        s.data_error = "spojen\xC3\xAD odm\xC3\xADtnuto <\xC5\xA1patn\xC4\x9B>";
        // The letters d and e are spelled as hex escapes, since each would otherwise be read into
        // the escape before it.
        s.panel_error = "zentavo skon\xC4\x8Dil s k\xC3\xB3\x64\x65m 3";
        cases.push_back({"non-ASCII error texts", s,
                         expected_page(banner_block, "never", false,
                                       "spojen\xC3\xAD odm\xC3\xADtnuto &#60;\xC5\xA1patn\xC4\x9B&#62;", false,
                                       "zentavo skon\xC4\x8Dil s k\xC3\xB3\x64\x65m 3")});
    }
    {
        Snapshot s;
        s.data_ok = true;
        // Error texts left beside a true flag still show in parentheses, after the word OK.
        s.data_error = "stale";
        s.panel_ok = true;
        s.panel_error = "old";
        cases.push_back(
            {"OK with a stored error", s, expected_page(no_vehicles_block, "never", true, "stale", true, "old")});
    }
    return cases;
}

TEST(Page, FixedPiecesHaveTheirLengths) {
    // Guards the expected text itself against a slip of editing. The head is 16 + 17 + 9 + 27
    // bytes for its four lines, plus 40 for the unfinished tag: 109. A wanted change to a piece
    // needs its number changed too.
    EXPECT_EQ(piece_head.size(), 109u);
    EXPECT_EQ(piece_style.size(), 1197u);
}

TEST(Page, ComposedBytes) {
    for (const auto& c : page_cases()) {
        SCOPED_TRACE(c.name);
        // Whole strings are compared, so blanks and line ends count as much as the text.
        EXPECT_EQ(compose_page(make_index_template(c.snapshot)), c.expected);
    }
}

TEST(Page, RenderCopiesFromTheSharedSnapshot) {
    SharedSnapshot shared;
    {
        // The inner scope ends the guard, and with it the write, before render_index reads the
        // same snapshot.
        auto guard = shared.write();
        guard->data_ok = true;
        guard->rows = {cue(1, "X", 2, OrderState::Ready)};
    }
    EXPECT_EQ(render_index(shared),
              expected_page(table_block({{"ready", "1", "X", "2 min"}}), "never", true, "", false, ""));
}

TEST(Page, RenderOnPoisonedLockPanics) {
    SharedSnapshot shared;
    try {
        // The guard has a name so that it is still alive when the exception unwinds the scope,
        // which is what poisons the lock. A discarded temporary would be gone before the throw.
        auto guard = shared.write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW(render_index(shared), PanicUnwind);
}

// Every kind of write the stream loop and the panel loop make, one after the other on one
// snapshot; after each, the cached page must be the page composed afresh.
TEST(PageCache, FollowsEveryWrite) {
    auto shared = std::make_shared<SharedSnapshot>();
    PageCache cache(shared);
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> write;
        // False marks a write that must leave the page as it was. The loop checks the flag in both
        // directions, so a case meant to change the page fails if its write has no visible effect.
        bool changes_page = true;
    };
    // The order matters, since the writes add up: the ETA case reaches into rows[1], which the
    // first case puts there. When the panel fails, panel_ok is already false, so the error text
    // alone changes the page.
    const Case cases[] = {
        {"the feed's first rows",
         [](Snapshot& s) {
             s.data_ok = true;
             s.rows = {cue(1, "A<1>", 3, OrderState::Production), cue(2, "B", std::nullopt, OrderState::Ready)};
             s.updated = at(2025, 3, 7, 6, 5, 9);
         }},
        {"the plant stops", [](Snapshot& s) { s.plant_running = false; }},
        {"an ETA moves by a minute", [](Snapshot& s) { s.rows[1].eta_min = 2; }},
        {"the panel fails", [](Snapshot& s) { s.panel_error = "zentavo: exit 1"; }},
        {"the panel recovers",
         [](Snapshot& s) {
             s.panel_ok = true;
             s.panel_error.reset();
         }},
        {"a write that changes nothing", [](Snapshot&) {}, false},
        {"the stream drops",
         [](Snapshot& s) {
             s.data_ok = false;
             s.data_error = "connection refused";
         }},
    };
    EXPECT_EQ(*cache.page(), render_index(*shared)) << "before any write";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = *cache.page();
        // The guard is a temporary that lasts to the end of this statement, so the write is over
        // when the cache reads the snapshot below.
        c.write(*shared->write());
        EXPECT_EQ(*cache.page(), render_index(*shared));
        EXPECT_EQ(*cache.page(), *cache.page());
        EXPECT_EQ(*cache.page() != before, c.changes_page);
    }
}

TEST(PageCache, ComposesOncePerVersionAndLeavesHandedOutPagesAlone) {
    auto shared = std::make_shared<SharedSnapshot>();
    PageCache cache(shared);
    const auto first = cache.page();
    // Compares the pointers, not the texts: an equal page composed anew would fail here.
    EXPECT_EQ(cache.page(), first) << "recomposed without a write";

    // With data_ok set and no rows, the banner gives way to the block for an empty queue, so the
    // two pages differ in text as well.
    shared->write()->data_ok = true;
    const auto second = cache.page();
    EXPECT_NE(second, first);
    // A response still being sent holds the older page, which stays as it was.
    EXPECT_EQ(*first, expected_page(banner_block, "never", false, "", false, ""));
    EXPECT_EQ(*second, expected_page(no_vehicles_block, "never", true, "", false, ""));
}

TEST(PageCache, PanicsOnAPoisonedLockEvenWithAPageCached) {
    auto shared = std::make_shared<SharedSnapshot>();
    PageCache cache(shared);
    (void)cache.page();
    try {
        auto guard = shared->write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    // A page composed before the failure must not be served afterwards. The second call checks
    // that the first panic left the lock poisoned.
    EXPECT_THROW(cache.page(), PanicUnwind);
    EXPECT_THROW(cache.page(), PanicUnwind);
}

TEST(Page, EtaOrPause) {
    struct Case {
        bool paused;
        std::size_t position;
        const char* eta;
        const char* expected;
    };
    // The pause replaces the ETA at position 1, even when that ETA text is empty; positions 0 and
    // 2 keep theirs while paused.
    for (const Case& c : {Case{true, 1, "5 min", "PAUZA"}, Case{true, 1, "", "PAUZA"}, Case{true, 2, "5 min", "5 min"},
                          Case{false, 1, "5 min", "5 min"}, Case{true, 0, "???", "???"}}) {
        EXPECT_EQ(eta_or_pause(c.paused, c.position, c.eta), c.expected) << c.paused << " " << c.position;
    }
}

TEST(Page, UpdateTimeIsZeroPaddedWallClock) {
    EXPECT_EQ(format_updated(at(2025, 3, 7, 6, 5, 9)), "2025-03-07 06:05:09");
    // The year is padded to four digits but not cut to them: 987 gives 0987, and 12345 below keeps
    // its five.
    EXPECT_EQ(format_updated(at(987, 1, 1, 0, 0, 0)), "0987-01-01 00:00:00");
    EXPECT_EQ(format_updated(at(12345, 10, 31, 23, 59, 59)), "12345-10-31 23:59:59");
}

}  // namespace
}  // namespace velmora
