// The status page, byte for byte, in each of its states. Every case of page_cases() has its
// expected page in status_page_golden/<name>.html, and every file there belongs to a case. The files
// are read and written in binary mode, so the Windows build compares the very same bytes.
//
// To change the page on purpose, run this test with VELMORA_UPDATE_GOLDEN=1: it writes the
// pages it composes over the golden files (and adds the files of new cases); review their
// diff before committing it.
#include "core/status_page.hpp"
#include "core/fault.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

const std::filesystem::path golden_dir = VELMORA_PAGE_GOLDEN_DIR;

bool updating_golden() {
    // Only the exact value 1 turns updating on. The null check has to come first, because a
    // string_view must not be built from the null that getenv returns for an unset variable.
    const char* update = std::getenv("VELMORA_UPDATE_GOLDEN");
    return update != nullptr && std::string_view(update) == "1";
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The failure is recorded but the function goes on and returns an empty string, so the
    // caller's comparison fails as well and the remaining cases still run.
    if (!in) ADD_FAILURE() << "cannot read " << path << " (VELMORA_UPDATE_GOLDEN=1 writes it)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// The golden page of one case; in update mode, the given page becomes it.
std::string golden_page(const std::string& name, const std::string& composed) {
    const std::filesystem::path path = golden_dir / (name + ".html");
    // Writing comes before reading, so an update run compares the page with what reached the disk.
    // This is the one place that writes golden files; the other tests read them directly and need
    // the files of new cases to exist already.
    if (updating_golden()) write_bytes(path, composed);
    return read_bytes(path);
}

LocalDateTime at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    LocalDateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    // The fraction and the offset are set so that using them would show: rounding up would turn
    // second 09 into 10, and applying the offset would move the hour by one.
    t.microsecond = 999999;
    t.utc_offset_s = 3600;
    return t;
}

CueRow cue(std::size_t position, std::string plate, std::optional<std::uint32_t> eta, OrderState state) {
    return CueRow{position, std::move(plate), eta, state};
}

struct PageCase {
    std::string name;  // of its golden file
    Snapshot snapshot;
};

// A case name is also the stem of its golden file, so it must be unique: two cases with one name
// would share a file, and an update run would leave only the later page in it.
std::vector<PageCase> page_cases() {
    std::vector<PageCase> cases;

    cases.push_back({"initial", Snapshot{}});
    {
        Snapshot s;
        s.data_ok = true;
        s.panel_ok = true;
        s.plant_running = true;
        s.updated = at(2025, 3, 7, 6, 5, 9);
        // The positions 1, 2, 5, 9 have gaps, so a page that numbered rows by their place in the
        // list would differ. An ETA of 0 is a value and stands beside a missing one.
        s.rows = {cue(1, "1A2 3456", 12, OrderState::Production), cue(2, "BB", std::nullopt, OrderState::Ready),
                  cue(5, "CC", 0, OrderState::Other), cue(9, "DD", 7, OrderState::Deleted)};
        cases.push_back({"rows-of-every-class-and-eta", s});
    }
    {
        Snapshot s;
        s.data_ok = true;
        s.updated = at(2024, 12, 31, 23, 59, 58);
        cases.push_back({"no-rows", s});
    }
    {
        Snapshot s;
        s.data_ok = false;
        s.data_error = "cannot connect: Connection refused";
        s.updated = at(2025, 1, 2, 3, 4, 5);
        // This row stays in the snapshot although data_ok is false, which is how rows of an
        // earlier good feed look after a failure.
        s.rows = {cue(1, "OLD", 3, OrderState::Production)};
        cases.push_back({"data-error-hides-old-rows", s});
    }
    {
        // Position 1 is not first in the list: the pause follows the position value.
        Snapshot s;
        s.data_ok = true;
        s.plant_running = false;
        s.rows = {cue(2, "FIRST", 4, OrderState::Ready), cue(1, "SECOND", 9, OrderState::Production),
                  cue(3, "THIRD", std::nullopt, OrderState::Other)};
        cases.push_back({"paused-plant", s});
    }
    {
        Snapshot s;
        s.data_ok = true;
        // These plates hold the characters with a meaning in HTML. The third is a whole character
        // reference, which a browser would show as < if its ampersand were copied unescaped.
        s.rows = {cue(1, "A&B<C>D\"E'F", 1, OrderState::Other), cue(2, "&&<<>>\"\"''", 2, OrderState::Ready),
                  cue(3, "&#60;", 3, OrderState::Production)};
        cases.push_back({"hostile-plates", s});
    }
    {
        Snapshot s;
        s.data_ok = false;
        s.data_error = "spojen\xC3\xAD odm\xC3\xADtnuto <\xC5\xA1patn\xC4\x9B>";
        // The letters d and e are written as escapes because they are hex digits: typed plainly
        // after \xB3 they would be read as part of that escape.
        s.panel_error = "zentavo skon\xC4\x8Dil s k\xC3\xB3\x64\x65m 3";
        cases.push_back({"non-ascii-error-texts", s});
    }
    {
        Snapshot s;
        s.data_ok = true;
        s.updated = at(2025, 6, 1, 12, 0, 0);
        s.panel_ok = false;
        s.panel_error = "zentavo: exit 1 <\"stuck\" & 'off'>";
        s.rows = {cue(1, "1AB 2345", 0, OrderState::Production)};
        cases.push_back({"panel-error", s});
    }
    {
        Snapshot s;
        // Both flags say ok while both error texts are still set, so the page shows which of the
        // two it goes by.
        s.data_ok = true;
        s.data_error = "stale";
        s.panel_ok = true;
        s.panel_error = "old";
        cases.push_back({"ok-with-a-stored-error", s});
    }
    {
        Snapshot s;
        s.data_ok = true;
        s.panel_ok = true;
        s.updated = at(987, 1, 1, 0, 0, 0);
        s.rows = {cue(10, "", 1, OrderState::Ready), cue(100, "X", 135, OrderState::Other),
                  cue(std::numeric_limits<std::size_t>::max(), "Y", std::numeric_limits<std::uint32_t>::max(),
                      OrderState::Production)};
        cases.push_back({"wide-numbers-and-an-empty-plate", s});
    }
    return cases;
}

// Returns a reference into the given vector, so a caller that passes a temporary must copy the
// snapshot within the same statement. An unknown name throws instead of giving some other page.
const Snapshot& snapshot_of(const std::vector<PageCase>& cases, const std::string& name) {
    for (const PageCase& c : cases) {
        if (c.name == name) return c.snapshot;
    }
    throw std::invalid_argument("no page case " + name);
}

TEST(StatusPage, ComposedBytesMatchTheGoldenFiles) {
    for (const PageCase& c : page_cases()) {
        SCOPED_TRACE(c.name);
        const std::string composed = compose_status_page(make_index_template(c.snapshot));
        EXPECT_EQ(composed, golden_page(c.name, composed));
    }
}

TEST(StatusPage, EveryGoldenFileHasACase) {
    std::set<std::string> names;
    for (const PageCase& c : page_cases()) names.insert(c.name + ".html");
    for (const auto& entry : std::filesystem::directory_iterator(golden_dir)) {
        const std::string file = entry.path().filename().string();
        // Hidden files are not golden pages and need no case.
        if (file.starts_with(".")) continue;
        EXPECT_TRUE(names.contains(file)) << file << " is compared by no case";
    }
}

// The fixed head runs 109 bytes up to the refresh value, the head and style 1,197 bytes from
// there up to the queue block.
TEST(StatusPage, FixedTextHasItsLengths) {
    const std::string page = compose_status_page(make_index_template(Snapshot{}));
    // The page must be longer than 109 + 1 + 1197 = 1307 bytes, or the substr calls below could
    // start past its end and throw. The 1 is the refresh value, a single digit; a longer one would
    // shift the later offsets.
    ASSERT_GT(page.size(), 109u + 1 + 1197);
    EXPECT_TRUE(page.substr(0, 109).ends_with("<meta http-equiv=\"refresh\" content=\""));
    EXPECT_EQ(page.substr(109, 1), "5");
    const std::string head_and_style = page.substr(110, 1197);
    EXPECT_TRUE(head_and_style.starts_with("\">\n    <meta name=\"viewport\""));
    EXPECT_TRUE(head_and_style.ends_with("<h1>Fronta vozidel</h1>\n\n    "));
    EXPECT_TRUE(page.substr(110 + 1197).starts_with("\n    <div class=\"big error\">"));
}

TEST(StatusPage, RenderCopiesFromTheSharedSnapshot) {
    for (const PageCase& c : page_cases()) {
        SCOPED_TRACE(c.name);
        SharedSnapshot shared;
        *shared.write() = c.snapshot;
        // The write guard above was a temporary and is gone by the end of its statement, so
        // nothing is held when render_index reads the snapshot.
        EXPECT_EQ(render_index(shared), read_bytes(golden_dir / (c.name + ".html")));
    }
}

TEST(StatusPage, RenderOnPoisonedLockPanics) {
    SharedSnapshot shared;
    try {
        // The guard is a named variable inside the try block so that the exception destroys it
        // while unwinding, which is what poisons the lock. A guard that had already ended normally
        // would leave the lock usable.
        auto guard = shared.write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW(render_index(shared), PanicUnwind);
}

// Every kind of write the stream loop and the panel loop make, one after the other on one
// snapshot; after each, the cached page must be the page composed afresh.
TEST(StatusPageCache, FollowsEveryWrite) {
    auto shared = std::make_shared<SharedSnapshot>();
    StatusPageCache cache(shared);
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> write;
        bool changes_page = true;
    };
    // The cases build on each other and their order matters: the ETA case changes rows[1], which
    // exists only because the first case made two rows, and the recovery clears the error set just
    // before it.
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
        // The temporary guard lives until the end of this statement, so the whole change is made
        // under it and it is released before the cache reads.
        c.write(*shared->write());
        EXPECT_EQ(*cache.page(), render_index(*shared));
        EXPECT_EQ(*cache.page(), *cache.page());
        // Without this check a case whose write does not show on the page would prove little,
        // since a stale cached page would also equal the fresh one.
        EXPECT_EQ(*cache.page() != before, c.changes_page);
    }
}

TEST(StatusPageCache, ComposesOncePerVersionAndLeavesHandedOutPagesAlone) {
    auto shared = std::make_shared<SharedSnapshot>();
    StatusPageCache cache(shared);
    const auto first = cache.page();
    // This compares the handles, not the texts, so an equal page composed again would still fail.
    EXPECT_EQ(cache.page(), first) << "recomposed without a write";

    *shared->write() = snapshot_of(page_cases(), "no-rows");
    const auto second = cache.page();
    EXPECT_NE(second, first);
    // A response still being sent holds the older page, which stays as it was.
    EXPECT_EQ(*first, read_bytes(golden_dir / "initial.html"));
    EXPECT_EQ(*second, read_bytes(golden_dir / "no-rows.html"));
}

TEST(StatusPageCache, PanicsOnAPoisonedLockEvenWithAPageCached) {
    auto shared = std::make_shared<SharedSnapshot>();
    StatusPageCache cache(shared);
    (void)cache.page();
    try {
        auto guard = shared->write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    // The page cached before the failure must not hide the poisoned lock. The second call checks
    // that the first panic did not clear that state.
    EXPECT_THROW(cache.page(), PanicUnwind);
    EXPECT_THROW(cache.page(), PanicUnwind);
}

TEST(StatusPage, EtaOrPause) {
    struct Case {
        bool paused;
        std::size_t position;
        const char* eta;
        const char* expected;
    };
    // The pause text replaces the ETA only when the plant is paused and the position is exactly 1,
    // even if the ETA is empty. Position 0 keeps its own text.
    for (const Case& c : {Case{true, 1, "5 min", "PAUZA"}, Case{true, 1, "", "PAUZA"}, Case{true, 2, "5 min", "5 min"},
                          Case{false, 1, "5 min", "5 min"}, Case{true, 0, "???", "???"}}) {
        EXPECT_EQ(eta_or_pause(c.paused, c.position, c.eta), c.expected) << c.paused << " " << c.position;
    }
}

TEST(StatusPage, UpdateTimeIsZeroPaddedWallClock) {
    EXPECT_EQ(format_updated(at(2025, 3, 7, 6, 5, 9)), "2025-03-07 06:05:09");
    EXPECT_EQ(format_updated(at(987, 1, 1, 0, 0, 0)), "0987-01-01 00:00:00");
    // Four digits are the least width of a year, not the most: 987 gains a zero and 12345 is not
    // cut.
    EXPECT_EQ(format_updated(at(12345, 10, 31, 23, 59, 59)), "12345-10-31 23:59:59");
}

}  // namespace
}  // namespace velmora
