// The queue model and the one shared state record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace velmora {

// One byte, copied by value; usable like an enumeration (OrderState::Ready, switch).
class OrderState {
public:
    enum Kind : std::uint8_t {
        Production,
        Ready,
        Deleted,  // withdrawn: never shown
        Other,
    };

    constexpr OrderState(Kind kind = Other) : kind_(kind) {}
    constexpr operator Kind() const { return kind_; }

    // Exact, case-sensitive match of the feed's state string ("production", "ready",
    // "delete"); any other text, or none, is Other.
    static OrderState parse(const std::optional<std::string>& text);

private:
    Kind kind_;
};

// The trimmed text when it has any non-whitespace content (Unicode White_Space), else none.
std::optional<std::string> non_empty(const std::optional<std::string>& text);

struct Order {
    std::string id;
    std::optional<std::string> plate;
    std::optional<std::string> number;
    OrderState state;
    std::optional<double> until_finished_s;

    // The name the vehicle is shown under: plate, else number (both trimmed), else the id
    // as it stands when it is not blank, else "???".
    std::string display_plate() const;

    friend bool operator==(const Order&, const Order&) = default;
};

struct CueRow {
    std::size_t position = 0;  // 1-based place in the visible queue
    std::string plate;         // ASCII
    std::optional<std::uint32_t> eta_min;
    OrderState state;

    friend bool operator==(const CueRow&, const CueRow&) = default;
};

inline constexpr std::size_t panel_page_lines = 4;

// The panel's four lines, each at most line_max_bytes of ASCII (core/panel_pages.hpp); an empty line
// is sent all the same.
using PanelPage = std::array<std::string, panel_page_lines>;

// Where a page stands in the set it was pushed from: page `number` (from 1) of `count`.
struct PagePlace {
    std::size_t number = 0;
    std::size_t count = 0;

    friend bool operator==(const PagePlace&, const PagePlace&) = default;
};

// What each line of the panel received last. A push that fails part way has replaced the
// lines before the failing one and left the others, so the panel may show two pages mixed.
struct PanelShown {
    PanelPage lines;                      // all empty before the first push
    std::optional<LocalDateTime> pushed;  // when the last push ended, failed or not
    std::optional<PagePlace> place;       // of the last push; none before the first and for the closing page

    // A push of `page` from `from` (none: the closing page) that ended at `when`, the sender
    // having taken its first `sent` lines.
    void record(const PanelPage& page, std::size_t sent, std::optional<PagePlace> from, const LocalDateTime& when);

    friend bool operator==(const PanelShown&, const PanelShown&) = default;
};

struct Snapshot {
    std::vector<CueRow> rows;
    std::optional<std::string> data_error;
    std::optional<std::string> panel_error;
    std::optional<LocalDateTime> updated;
    bool data_ok = false;
    bool panel_ok = false;
    std::optional<bool> plant_running;
    // The page last pushed whole, written with panel_ok; a failed push leaves it.
    std::optional<PanelPage> panel_lines;
    // Line by line, written after every push, the closing page's included.
    PanelShown panel_shown;

    // Paused exactly when the plant reported that it is not running.
    bool paused() const { return plant_running.has_value() && !*plant_running; }
};

// Follows the writes of a SharedSnapshot without polling it. `digest` runs at the end of every
// write, still under the write lock, so it may only compute from the record (no waiting, no
// I/O). When its text differs from the last write's, `changed` gets the new text once the lock
// is released, with a number that grows with every write: two writers may be told in either
// order, and a receiver drops a text that a later one has overtaken. Neither may throw past
// itself; a failure of either loses that one report and nothing else.
struct SnapshotWatch {
    std::function<std::string(const Snapshot&)> digest;
    std::function<void(std::uint64_t order, const std::string& text)> changed;

    explicit operator bool() const { return digest && changed; }
};

// The Snapshot behind one reader-writer lock with a poisoned flag. A writer that unwinds by
// an exception while holding the write lock poisons it; every later access is an internal
// fault ("snapshot lock poisoned"). Guards must be held only for short sections that never
// wait on anything.
class SharedSnapshot {
public:
    class ReadGuard {
    public:
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        const Snapshot& operator*() const { return owner_->snapshot_; }
        const Snapshot* operator->() const { return &owner_->snapshot_; }
        // Moves on with every write guard taken, so that a reader can tell whether what it
        // derived from an earlier version still holds.
        std::uint64_t version() const { return owner_->version_; }

    private:
        friend class SharedSnapshot;
        explicit ReadGuard(const SharedSnapshot& owner);
        const SharedSnapshot* owner_;
        std::shared_lock<std::shared_mutex> lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard();
        Snapshot& operator*() const { return owner_->snapshot_; }
        Snapshot* operator->() const { return &owner_->snapshot_; }

    private:
        friend class SharedSnapshot;
        explicit WriteGuard(SharedSnapshot& owner);
        SharedSnapshot* owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int uncaught_at_entry_;
    };

    SharedSnapshot() = default;
    explicit SharedSnapshot(SnapshotWatch watch) : watch_(std::move(watch)) {}
    SharedSnapshot(const SharedSnapshot&) = delete;
    SharedSnapshot& operator=(const SharedSnapshot&) = delete;

    // Both panic (an internal fault) when the lock is poisoned.
    ReadGuard read() const;
    WriteGuard write();

    bool poisoned() const;

private:
    mutable std::shared_mutex mutex_;
    bool poisoned_ = false;      // guarded by mutex_
    std::uint64_t version_ = 0;  // guarded by mutex_
    Snapshot snapshot_;
    const SnapshotWatch watch_{};
    std::optional<std::string> last_digest_;  // guarded by mutex_
};

using SnapshotHandle = std::shared_ptr<SharedSnapshot>;

}  // namespace velmora
