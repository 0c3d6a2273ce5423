/*
 * Checks the HTML view that draws what the panel shows, along with its status and its cache. A
 * Snapshot becomes a PanelViewContent through make_panel_view, and compose_panel_view turns that
 * into a page; the helpers below cut the page back into lines, cells and status text, so that
 * tests can compare contents apart from the markup around them. PanelViewCache must compose again
 * when the shown content differs and hand out the same object otherwise, even if the snapshot was
 * written in between. A lock poisoned by a writer that threw must make it panic, with or without a
 * view ready.
 */
#include "core/panel_view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/model.hpp"

namespace velmora {
namespace {

LocalDateTime at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    LocalDateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    // The fraction and the offset are not zero, yet must leave no trace in the texts, which show
    // whole seconds and the hour as given.
    t.microsecond = 123456;
    t.utc_offset_s = 3600;
    return t;
}

// The text between `open` and the next `close` from `from` on, and where the search goes on.
std::string between(const std::string& text, const std::string& open, const std::string& close, std::size_t& from) {
    // The position in from moves past the closing marker once both markers are found, so repeated
    // calls walk through the text. A missing marker throws, which fails the test instead of
    // passing off an empty string as content.
    const std::size_t start = text.find(open, from);
    if (start == std::string::npos) throw std::runtime_error("no " + open);
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string::npos) throw std::runtime_error("no " + close + " after " + open);
    from = end + close.size();
    return text.substr(start + open.size(), end - start - open.size());
}

// The drawing of a composed view: its lines, each the list of its cells' contents.
std::vector<std::vector<std::string>> drawn_lines(const std::string& page) {
    std::vector<std::vector<std::string>> lines;
    std::size_t from = 0;
    // The closing marker includes its indent and line feed, which tells the end of the frame from
    // the div ends of the lines inside.
    const std::string panel = between(page, "<div class=\"panel\">\n", "    </div>\n", from);
    // From here on offsets count within the cut-out panel, not the page.
    from = 0;
    while (panel.find("<div class=\"line\">", from) != std::string::npos) {
        const std::string line = between(panel, "<div class=\"line\">", "</div>", from);
        std::vector<std::string> cells;
        std::size_t at_cell = 0;
        while (line.find("<span>", at_cell) != std::string::npos)
            cells.push_back(between(line, "<span>", "</span>", at_cell));
        // Whatever is left after the last cell must be empty, so stray text or markup at the end
        // of a line is caught.
        EXPECT_EQ(line.substr(at_cell), "") << "only cells in a line";
        lines.push_back(std::move(cells));
    }
    return lines;
}

// Puts the text in the first line and reads that line's cells back from the composed page; the
// other three lines keep their defaults.
std::vector<std::string> cells_of(const std::string& line) {
    PanelViewContent view;
    view.lines[0] = line;
    return drawn_lines(compose_panel_view(view))[0];
}

// The status under the panel, tags and all.
std::string status_of(const std::string& page) {
    // The end marker starts with a line feed and four spaces, so the div ends that close the
    // status lines themselves do not match it.
    std::size_t from = 0;
    return between(page, "<div class=\"status\">\n", "\n    </div>", from);
}

// A blank cell holds one space, not an empty string.
std::vector<std::string> blanks(std::size_t count) { return std::vector<std::string>(count, " "); }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every byte value, as zentavo-sim draws it on its panel: what is drawn can only be a single
// character, a middle dot or a question mark, so that cells never run into each other.
TEST(PanelCell, EveryByteIsOneCharacterAsThePanelStandInDrawsIt) {
    // Counts in an int, since an 8-bit char cannot reach 256 and, where it is signed, would be
    // negative from 0x80 on; the comparisons below need 0 to 255.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char byte = static_cast<char>(b);
        std::string expected;
        if (b < 0x20 || b == 0x7F) {
            // The middle dot takes two bytes in UTF-8 but is one character on the page. Tab, line
            // feed and NUL come here along with 0x7F.
            expected = "\xC2\xB7";
        } else if (b >= 0x80) {
            // A byte from 0x80 up is at best a fragment of a UTF-8 sequence; passed on alone in
            // its cell it would make the page invalid UTF-8.
            expected = "?";
        } else if (byte == '"') {
            expected = "&#34;";
        } else if (byte == '&') {
            expected = "&#38;";
        } else if (byte == '\'') {
            expected = "&#39;";
        } else if (byte == '<') {
            expected = "&#60;";
        } else if (byte == '>') {
            expected = "&#62;";
        } else {
            expected = std::string(1, byte);
        }
        EXPECT_EQ(panel_cell(byte), expected);
    }
}

// Exactly 32 cells per line whatever the line's bytes: one byte to a cell, blank cells after a
// short line, nothing past the 32nd byte.
TEST(PanelView, EveryLineIsExactly32CellsOneBytePerCell) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> cells;
    };
    // 26 letters and 6 digits: exactly one full line.
    const std::string ascii_32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    std::vector<std::string> ascii_32_cells;
    for (const char c : ascii_32) ascii_32_cells.emplace_back(1, c);
    // The cells add up to 32: the queue line has 13 bytes and 19 blanks, the markup 19 and 13. An
    // input that already looks like a reference is five bytes of text, so its ampersand is escaped
    // again and the other four stand as they are. The NUL is added as a string of its own, since a
    // string made from a C literal ends at the first NUL.
    const Case cases[] = {
        {"empty", "", blanks(32)},
        {"a queue line", "3 1AB2345 12m",
         concat({"3", " ", "1", "A", "B", "2", "3", "4", "5", " ", "1", "2", "m"}, blanks(19))},
        {"exactly 32 bytes", ascii_32, ascii_32_cells},
        {"past 32 bytes, markup there too", ascii_32 + "<b>&", ascii_32_cells},
        {"every character HTML escapes", "<a href=\"x\">'&'</a>",
         concat({"&#60;", "a", " ", "h", "r", "e", "f", "=", "&#34;", "x", "&#34;", "&#62;", "&#39;", "&#38;", "&#39;",
                 "&#60;", "/", "a", "&#62;"},
                blanks(13))},
        {"an escaped reference stays one cell", "&#60;", concat({"&#38;", "#", "6", "0", ";"}, blanks(27))},
        {"control characters", std::string("A\tB\x01\x1F\x7F", 6) + std::string(1, '\0') + "C",
         concat({"A", "\xC2\xB7", "B", "\xC2\xB7", "\xC2\xB7", "\xC2\xB7", "\xC2\xB7", "C"}, blanks(24))},
        {"a line feed does not break the line", "1\n2\r3", concat({"1", "\xC2\xB7", "2", "\xC2\xB7", "3"}, blanks(27))},
        {"UTF-8 bytes, one cell each",
         "\xC4\x8D"
         "x\xE2\x82\xAC",
         concat({"?", "?", "x", "?", "?", "?"}, blanks(26))},
        {"invalid UTF-8", "\xFF\xC3", concat({"?", "?"}, blanks(30))},
        {"32 two-byte characters: the first 16",
         [] {
             std::string s;
             // Builds 64 bytes, of which the first 32 are drawn: 16 characters, with two question
             // marks for each.
             for (int i = 0; i < 32; ++i) s += "\xC4\x8D";
             return s;
         }(),
         std::vector<std::string>(32, "?")},
        {"blanks are cells too", "  x  ", concat(concat(blanks(2), {"x"}), blanks(29))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cells_of(c.line), c.cells);
    }
}

TEST(PanelView, DrawsTheFourLinesInOrder) {
    PanelViewContent view;
    view.lines = {"1 P1", "", "3 P3 2m", "NO DATA"};
    const auto lines = drawn_lines(compose_panel_view(view));
    // A wrong count stops the test here, as the lines are indexed next.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], concat({"1", " ", "P", "1"}, blanks(28)));
    // An empty line between filled ones is still drawn, as 32 blank cells, so the lines after it
    // keep their place.
    EXPECT_EQ(lines[1], blanks(32));
    EXPECT_EQ(lines[2], concat({"3", " ", "P", "3", " ", "2", "m"}, blanks(25)));
    EXPECT_EQ(lines[3], concat({"N", "O", " ", "D", "A", "T", "A"}, blanks(25)));
}

// The status under the drawing, in each state the panel loop leaves: the time of the last push
// as the status page writes times, the health as the status page says it, the page.
TEST(PanelView, StatusShowsTheLastPushTheHealthAndThePage) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        std::string status;
    };
    std::vector<Case> cases;
    // Without a push there is neither a time nor a place, so the page says never and shows an en
    // dash; the default panel_ok makes the health CHYBA.
    cases.push_back({"before the first push", Snapshot{},
                     "      <div>Odesl\xC3\xA1no: never</div>\n"
                     "      <div>Panel: <span class=\"error\">CHYBA</span></div>\n"
                     "      <div>Strana: \xE2\x80\x93</div>"});
    {
        Snapshot s;
        s.panel_ok = true;
        // The arguments are the four lines, how many of them went out, the place of the page in
        // its set and the time. PagePlace{2, 3} reads as 2 z 3.
        s.panel_shown.record({"1 P1", "2 P2", "3 P3", "4 P4"}, 4, PagePlace{2, 3}, at(2025, 3, 7, 6, 5, 9));
        cases.push_back({"a page pushed whole", s,
                         "      <div>Odesl\xC3\xA1no: 2025-03-07 06:05:09</div>\n"
                         "      <div>Panel: <span class=\"ok\">OK</span></div>\n"
                         "      <div>Strana: 2 z 3</div>"});
    }
    {
        Snapshot s;
        s.panel_ok = false;
        s.panel_error = "zentavo line 3 (var 3) failed: exit code: 1: <panel> & \"m\xC3\xADsto\"";
        s.panel_shown.record({"1 P1", "2 P2", "3 P3", "4 P4"}, 2, PagePlace{1, 1}, at(2026, 1, 9, 0, 0, 0));
        cases.push_back({"a push failed at line 3", s,
                         "      <div>Odesl\xC3\xA1no: 2026-01-09 00:00:00</div>\n"
                         "      <div>Panel: <span class=\"error\">CHYBA</span> (zentavo line 3 (var 3) failed: exit "
                         "code: 1: &#60;panel&#62; &#38; &#34;m\xC3\xADsto&#34;)</div>\n"
                         "      <div>Strana: 1 z 1</div>"});
    }
    {
        Snapshot s;
        s.panel_ok = true;
        s.panel_shown.record({"1 P1", "", "", ""}, 4, PagePlace{1, 1}, at(2025, 3, 7, 6, 5, 9));
        // This second record has no place, so the dash must replace the 1 z 1 of the first, and
        // the time must be the later one.
        s.panel_shown.record({"", "", "", ""}, 4, std::nullopt, at(2025, 3, 7, 6, 5, 14));
        cases.push_back({"after the closing page", s,
                         "      <div>Odesl\xC3\xA1no: 2025-03-07 06:05:14</div>\n"
                         "      <div>Panel: <span class=\"ok\">OK</span></div>\n"
                         "      <div>Strana: \xE2\x80\x93</div>"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = compose_panel_view(make_panel_view(c.snapshot));
        EXPECT_EQ(status_of(page), c.status);
        const auto lines = drawn_lines(page);
        ASSERT_EQ(lines.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            std::vector<std::string> expected;
            for (const char ch : c.snapshot.panel_shown.lines[i]) expected.emplace_back(1, ch);
            expected.resize(32, " ");
            EXPECT_EQ(lines[i], expected) << "line " << i + 1;
        }
    }
}

// Nothing a value holds can open markup of its own: an error text, a line, the time.
TEST(PanelView, NoValueEscapesItsPlace) {
    Snapshot s;
    s.panel_error = "</div><script>alert(1)</script>";
    // The lines try to open a script and a style, to close the cell and its line, and to end an
    // attribute with quotes; the error text above tries to close its div first.
    s.panel_shown.record({"<script>", "</span></div>", "<style>", "\"'"}, 4, PagePlace{1, 1}, LocalDateTime{});
    const std::string page = compose_panel_view(make_panel_view(s));
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The page has a style sheet of its own, so the search for a second one starts after the end
    // of the first.
    EXPECT_EQ(page.find("<style>", page.find("</style>")), std::string::npos);
    std::size_t divs = 0;
    // Looks for opening tags whatever their attributes, 9 in total. An escaped value has no bare
    // angle bracket, so it cannot add to the count.
    for (std::size_t at = page.find("<div"); at != std::string::npos; at = page.find("<div", at + 1)) ++divs;
    EXPECT_EQ(divs, 1u + 4u + 1u + 3u) << "the frame, the lines, the status and its three lines";
    EXPECT_EQ(drawn_lines(page).size(), 4u);
}

TEST(PanelView, RefreshesAtThePanelsPacePlainHtmlOnly) {
    const std::string page = compose_panel_view(PanelViewContent{});
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    // Drawn by the style sheet alone: no script, no font or picture to fetch.
    for (const char* absent : {"<script", "url(", "@font-face", "@import", "<img", "<link"}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
    EXPECT_EQ(page.find('\r'), std::string::npos);
}

// Leaves the lock poisoned: the exception unwinds the block while the named guard is alive, and is
// swallowed here so that the calling test can go on.
void poison(SharedSnapshot& shared) {
    try {
        auto guard = shared.write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
}

// Composed again exactly when what it shows changes: the feed's writes move the snapshot's
// version but leave the view as it was.
TEST(PanelViewCache, ComposesOncePerChangeOfWhatItShows) {
    auto shared = std::make_shared<SharedSnapshot>();
    PanelViewCache cache(shared);
    struct Step {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*write)(Snapshot&);
        bool changes_view;
    };
    // The steps run in this order on one snapshot, and changes_view is relative to the step
    // before. Pushing the same page 5 seconds later counts as a change because the time is part of
    // the view, while the rows and the health of the feed are not.
    const Step steps[] = {
        {"the feed's rows",
         [](Snapshot& s) {
             s.rows = {CueRow{1, "P1", 0, OrderState::Ready}};
         },
         false},
        {"the feed is healthy", [](Snapshot& s) { s.data_ok = true; }, false},
        {"a push",
         [](Snapshot& s) {
             s.panel_ok = true;
             s.panel_lines = PanelPage{"1 P1", "", "", ""};
             s.panel_shown.record({"1 P1", "", "", ""}, 4, PagePlace{1, 1}, at(2025, 3, 7, 6, 5, 9));
         },
         true},
        {"a write that changes nothing", [](Snapshot&) {}, false},
        {"the same page again, later",
         [](Snapshot& s) {
             s.panel_shown.record({"1 P1", "", "", ""}, 4, PagePlace{1, 1}, at(2025, 3, 7, 6, 5, 14));
         },
         true},
        {"the panel fails at line 1",
         [](Snapshot& s) {
             s.panel_ok = false;
             s.panel_error = "failed to spawn zentavo: No such file or directory";
         },
         true},
        {"the feed drops", [](Snapshot& s) { s.data_ok = false; }, false},
    };
    // Fills the cache before the first step, so that the counts below cover the steps alone.
    auto shown = cache.page();
    EXPECT_EQ(*shown, compose_panel_view(make_panel_view(*shared->read())));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::uint64_t before = cache.compositions();
        // Taken before the write, so the difference belongs to this step.
        step.write(*shared->write());
        const auto now = cache.page();
        EXPECT_EQ(*now, compose_panel_view(make_panel_view(*shared->read())));
        // Compares pointers: an unchanged view must be the very object handed out before, and a
        // changed one a new object.
        EXPECT_EQ(now == shown, !step.changes_view) << "the same view, not a copy";
        // The count also catches a view that was composed again and then thrown away, which the
        // pointers would not show.
        EXPECT_EQ(cache.compositions(), before + (step.changes_view ? 1 : 0));
        // A further read with no write in between must return that object again.
        EXPECT_EQ(cache.page(), now);
        shown = now;
    }
}

TEST(PanelViewCache, PanicsOnAPoisonedLockEvenWithAViewCached) {
    auto shared = std::make_shared<SharedSnapshot>();
    PanelViewCache cache(shared);
    // Kept across the failure, so the last check can show that poisoning the lock does not touch a
    // view already given out.
    const auto handed_out = cache.page();
    poison(*shared);
    // The cached view must not hide the failure, and the second call must panic like the first.
    EXPECT_THROW(cache.page(), PanicUnwind);
    EXPECT_THROW(cache.page(), PanicUnwind);
    EXPECT_EQ(drawn_lines(*handed_out).size(), 4u) << "a view being sent stays whole";
}

}  // namespace
}  // namespace velmora
