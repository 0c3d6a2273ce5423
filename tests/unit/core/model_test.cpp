/*
 * Checks the order and snapshot types: how text becomes a state or a display name, what a fresh
 * snapshot reports, and how one is shared between threads. SharedSnapshot is used through read()
 * and write(), whose guards give access to the snapshot and hold the lock while they live, so a
 * block or statement ends a write before the next access. An exception that leaves the scope of a
 * write guard poisons the snapshot, after which read() and write() throw PanicUnwind. A watch
 * given at construction hears about completed writes that change its digest.
 */
#include "core/model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fault.hpp"

namespace velmora {
namespace {

using std::nullopt;
using Text = std::optional<std::string>;

// The comparison covers the full length and is case-sensitive. The six-byte "ready" with a NUL at
// its end must not match, which a comparison stopping at the NUL would get wrong. The word for
// Deleted is "delete", so "deleted" falls to Other, as absent text does.
TEST(OrderState, ParseMatchesWholeStringExactly) {
    struct Case {
        Text text;
        OrderState::Kind expected;
    };
    const Case cases[] = {
        {"production", OrderState::Production},
        {"ready", OrderState::Ready},
        {"delete", OrderState::Deleted},
        {"Ready", OrderState::Other},
        {"READY", OrderState::Other},
        {" ready", OrderState::Other},
        {"ready ", OrderState::Other},
        {"deleted", OrderState::Other},
        {"Production", OrderState::Other},
        {"", OrderState::Other},
        {std::string("ready\0", 6), OrderState::Other},
        {nullopt, OrderState::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrderState::parse(c.text), c.expected) << (c.text ? "\"" + *c.text + "\"" : "absent");
    }
}

// Text that is blank after trimming becomes nullopt, the same as absent text. Trimming takes off
// whole characters and only at the two ends: the no-break space in front of "AB" goes, the one
// before "123" stays.
TEST(NonEmpty, TrimsUnicodeWhiteSpace) {
    struct Case {
        Text text;
        Text expected;
    };
    const Case cases[] = {
        {nullopt, nullopt},
        {"", nullopt},
        {"   ", nullopt},
        {" \t\n\v\f\r", nullopt},
        {"\u00A0", nullopt},                    // no-break space
        {"\u0085\u1680\u2000\u200A", nullopt},  // next line, ogham, en quad, hair space
        {"\u2028\u2029\u202F\u205F\u3000", nullopt},
        {"  AB 123 ", "AB 123"},
        {"\u00A0AB\u00A0123\u3000", "AB\u00A0123"},  // inner white space stays
        {"\u2003x\u2009", "x"},
        {"\tŘ\n", "Ř"},
        {"\u200B", "\u200B"},  // zero-width space is not White_Space
        {"\uFEFF", "\uFEFF"},
        {"x\u200B ", "x\u200B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(non_empty(c.text), c.expected) << (c.text ? "\"" + *c.text + "\"" : "absent");
    }
}

TEST(Order, DisplayPlateTakesFirstNonBlankName) {
    struct Case {
        Text plate;
        Text number;
        std::string id;
        std::string expected;
    };
    const Case cases[] = {
        {"  AB 123 ", nullopt, "1", "AB 123"},
        {"P 1", "N 2", "3", "P 1"},
        {"   ", "77", "1", "77"},
        {nullopt, " 7 ", "1", "7"},
        {nullopt, nullopt, " 42 ", " 42 "},
        {"  ", "\t", " 42 ", " 42 "},
        {nullopt, nullopt, "", "???"},
        {nullopt, nullopt, "   ", "???"},
        {"\u00A0", nullopt, "9", "9"},
        {"\u00A0", "\u2003", "\u3000", "???"},
        {"", "", "", "???"},
    };
    for (const auto& c : cases) {
        Order order;
        order.id = c.id;
        order.plate = c.plate;
        order.number = c.number;
        EXPECT_EQ(order.display_plate(), c.expected) << "plate " << c.plate.value_or("(absent)") << ", number "
                                                     << c.number.value_or("(absent)") << ", id \"" << c.id << "\"";
    }
}

// The OK flags start false while both errors are unset. That pair means "nothing has happened
// yet", as opposed to a failure that has a reason.
TEST(Snapshot, StartsEmptyAndUnhealthy) {
    const SharedSnapshot shared;
    const auto snapshot = shared.read();
    EXPECT_TRUE(snapshot->rows.empty());
    EXPECT_FALSE(snapshot->data_ok);
    EXPECT_FALSE(snapshot->data_error);
    EXPECT_FALSE(snapshot->updated);
    EXPECT_FALSE(snapshot->plant_running);
    EXPECT_FALSE(snapshot->panel_ok);
    EXPECT_FALSE(snapshot->panel_lines);
    EXPECT_FALSE(snapshot->panel_error);
    EXPECT_FALSE(snapshot->paused());
    EXPECT_EQ(snapshot->panel_shown, PanelShown{}) << "a dark panel, never pushed";
    EXPECT_EQ(snapshot->panel_shown.lines, (PanelPage{"", "", "", ""}));
}

// Each push replaces the lines the sender took and leaves the rest, so the record is what the
// panel shows after pushes that stopped part way.
TEST(PanelShown, KeepsWhatEachLineReceivedLast) {
    // sent is how many lines, counted from the top of page, the panel took; shown is the expected
    // content after this push and those before it.
    struct Push {
        PanelPage page;
        std::size_t sent;
        std::optional<PagePlace> place;
        PanelPage shown;
    };
    // The rows build on each other. The second push sends two lines, "5 E" and an empty one, so "3
    // C" and "4 D" remain from the first. The third sends none and leaves the lines alone, yet its
    // place and time are still recorded.
    const Push pushes[] = {
        {{"1 A", "2 B", "3 C", "4 D"}, 4, PagePlace{1, 2}, {"1 A", "2 B", "3 C", "4 D"}},
        {{"5 E", "", "", ""}, 2, PagePlace{2, 2}, {"5 E", "", "3 C", "4 D"}},
        {{"NO DATA", "", "", ""}, 0, PagePlace{1, 1}, {"5 E", "", "3 C", "4 D"}},
        {{"NO DATA", "", "", ""}, 1, PagePlace{1, 1}, {"NO DATA", "", "3 C", "4 D"}},
        {{"", "", "", ""}, 3, std::nullopt, {"", "", "", "4 D"}},
        {{"", "", "", ""}, 4, std::nullopt, {"", "", "", ""}},
    };
    // One record goes through the whole table, so reordering or removing a row changes what the
    // later ones expect.
    PanelShown shown;
    LocalDateTime when;
    for (const Push& push : pushes) {
        // Gives each push its own time, so that a record keeping the previous one is noticed; the
        // second also serves as the row number in a failure.
        ++when.second;
        shown.record(push.page, push.sent, push.place, when);
        EXPECT_EQ(shown.lines, push.shown) << when.second;
        EXPECT_EQ(shown.place, push.place);
        EXPECT_EQ(shown.pushed, when) << "a push that sent nothing is a push all the same";
    }
}

// An unknown plant state is not a pause: only a reported false is.
TEST(Snapshot, PausedOnlyWhenPlantReportsNotRunning) {
    struct Case {
        std::optional<bool> plant_running;
        bool paused;
    };
    for (const Case c : {Case{nullopt, false}, Case{true, false}, Case{false, true}}) {
        Snapshot snapshot;
        snapshot.plant_running = c.plant_running;
        EXPECT_EQ(snapshot.paused(), c.paused);
    }
}

TEST(SharedSnapshot, ReadersSeeWhatWriterStored) {
    SharedSnapshot shared;
    {
        // The guard ends with this block, so the lock is free again before read() below.
        auto snapshot = shared.write();
        snapshot->rows = {CueRow{.position = 1, .plate = "AB 123", .eta_min = 4, .state = OrderState::Ready}};
        snapshot->data_ok = true;
        snapshot->plant_running = false;
    }
    const auto snapshot = shared.read();
    ASSERT_EQ(snapshot->rows.size(), 1u);
    EXPECT_EQ(snapshot->rows[0].plate, "AB 123");
    EXPECT_TRUE(snapshot->data_ok);
    EXPECT_TRUE(snapshot->paused());
    EXPECT_FALSE(shared.poisoned());
}

// Poisoning depends on the guard being destroyed by an exception passing through its scope. Here
// the exception is caught while the guard is alive, so the guard ends normally and the write
// counts.
TEST(SharedSnapshot, ExceptionCaughtInsideTheGuardDoesNotPoison) {
    SharedSnapshot shared;
    {
        auto snapshot = shared.write();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
            snapshot->data_ok = true;
        }
    }
    EXPECT_FALSE(shared.poisoned());
    EXPECT_TRUE(shared.read()->data_ok);
}

// Expects the access to throw PanicUnwind with exactly this text. An exception of another type is
// not caught here and fails the calling test.
void expect_poisoned_panic(const std::function<void()>& access) {
    try {
        access();
        ADD_FAILURE() << "access to a poisoned snapshot did not panic";
    } catch (const PanicUnwind& fault) {
        EXPECT_STREQ(fault.what(), "snapshot lock poisoned");
    }
}

TEST(SharedSnapshot, ThrowInsideWriteGuardPoisonsEveryLaterAccess) {
    SharedSnapshot shared;
    // The guard is destroyed while the exception unwinds, which is what poisons the snapshot; the
    // original exception still reaches the caller unchanged.
    EXPECT_THROW(
        {
            auto snapshot = shared.write();
            snapshot->data_ok = true;
            throw std::runtime_error("writer died half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(shared.poisoned());

    // Each failed access must also leave the lock free, or the next one would hang.
    for (int round = 0; round < 2; ++round) {
        // Reads and writes alternate over two rounds, so each kind of access is also tried after
        // the other has failed.
        expect_poisoned_panic([&] { (void)shared.read(); });
        expect_poisoned_panic([&] { (void)shared.write(); });
    }
}

// What a watch of the writes is told: each change of the digest once, in write order, after the
// lock is free (a receiver that sends or logs never holds up a reader), and nothing for a
// write that poisons the lock.
TEST(SharedSnapshot, WatchIsToldEachChangeOnceTheLockIsReleased) {
    // readable records whether another thread could read while the callback was still running.
    struct Told {
        std::uint64_t order;
        std::string text;
        bool readable;
    };
    std::vector<Told> told;
    // Declared before it is assigned because the callback captures it by reference. The callback
    // may therefore run only after construction, when the pointer is set.
    std::shared_ptr<SharedSnapshot> shared;
    shared = std::make_shared<SharedSnapshot>(SnapshotWatch{
        .digest = [](const Snapshot& s) { return std::to_string(s.rows.size()) + (s.panel_ok ? " ok" : " failing"); },
        .changed =
            [&](std::uint64_t order, const std::string& text) {
                // Another thread's reader gets in at once when the writer has let go.
                auto reader = std::async(std::launch::async, [&] { return shared->read()->rows.size(); });
                const bool readable = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
                // Returning would not help either: the destructor of a future from std::async
                // waits for its task, so a stuck reader would hang the test instead of failing it.
                if (!readable) std::abort();  // the reader would wait for ever
                told.push_back({order, text, readable});
            },
    });
    // Each statement is one complete write, since the temporary guard lives until the semicolon.
    // The digest holds the row count and the panel state; it starts as "0 failing", so this first
    // write already changes it.
    shared->write()->rows.resize(2);    // "2 failing"
    shared->write()->panel_ok = false;  // unchanged
    shared->write()->panel_ok = true;   // "2 ok"
    (void)shared->write();              // unchanged
    shared->write()->rows.clear();      // "0 ok"
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].text, "2 failing");
    EXPECT_EQ(told[1].text, "2 ok");
    EXPECT_EQ(told[2].text, "0 ok");
    // The numbers need only rise; the unchanged writes in between may or may not use one up.
    EXPECT_LT(told[0].order, told[1].order);
    EXPECT_LT(told[1].order, told[2].order);

    EXPECT_THROW(
        {
            auto snapshot = shared->write();
            snapshot->rows.resize(5);
            throw std::runtime_error("writer died half-way");
        },
        std::runtime_error);
    // The abandoned write had set five rows, which would have read "5 ok"; the count staying at
    // three shows that it was not announced.
    EXPECT_EQ(told.size(), 3u);
}

}  // namespace
}  // namespace velmora
