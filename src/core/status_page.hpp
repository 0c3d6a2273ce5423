// The web mirror's status page: what it shows, copied out of the snapshot, and the page text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/cue.hpp"
#include "core/model.hpp"

namespace velmora {

inline constexpr std::uint64_t status_page_refresh_secs = 5;
inline constexpr std::string_view no_data_banner = "NO DATA";

struct RowView {
    std::string plate;
    std::string eta;
    std::string_view row_class;  // "production", "ready" or empty; always a literal
    std::size_t position = 0;
};

struct IndexTemplate {
    std::uint64_t refresh_secs = status_page_refresh_secs;
    std::string banner{no_data_banner};
    std::string data_error;
    std::string panel_error;
    std::string updated;
    std::vector<RowView> rows;
    bool data_ok = false;
    bool panel_ok = false;
};

// "???" when unknown, empty for 0, else "{m} min".
std::string status_page_eta_text(std::optional<std::uint32_t> eta_min);

RowView make_row_view(const CueRow& row, bool paused);

// "YYYY-MM-DD HH:MM:SS" from the stored wall-clock fields, no offset.
std::string format_updated(const LocalDateTime& when);

// Copies what the page shows; the caller holds the read lock.
IndexTemplate make_index_template(const Snapshot& snapshot);

std::string compose_status_page(const IndexTemplate& page);

// The page for the current snapshot: copied out under the read lock, composed after it is
// released. Panics when the lock is poisoned.
std::string render_index(const SharedSnapshot& snapshot);

// The page of the snapshot's current version, composed again only when the snapshot has been
// written since: under load, a thread that serves thousands of requests a second composes it
// about as often as the feed brings an event. Never stale, because every write guard moves
// the version under the write lock, and the version is read under the same read lock as the
// content the page is composed from. The read lock is still taken for every page, so a
// poisoned lock panics on every request as it does without the cache. Not synchronised: each
// thread that serves pages keeps its own.
class StatusPageCache {
public:
    explicit StatusPageCache(SnapshotHandle snapshot) : snapshot_(std::move(snapshot)) {}

    // Shared with the responses still being sent, which keep an older page alive.
    std::shared_ptr<const std::string> page();

private:
    SnapshotHandle snapshot_;
    std::uint64_t version_ = 0;                // of page_
    std::shared_ptr<const std::string> page_;  // none until the first request
};

}  // namespace velmora
