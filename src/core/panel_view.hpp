// The web mirror's live view of the panel at "/panel": the four lines as the panel shows them,
// cell by cell, and under them when the last push ended, the panel's health and the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/model.hpp"

namespace velmora {

// No more often than the panel changes pages, which is once per cycle of the panel loop: a
// push and then 5 s.
inline constexpr std::uint64_t panel_view_refresh_secs = 5;
inline constexpr std::size_t panel_view_columns = 32;

struct PanelViewContent {
    PanelPage lines;
    std::string pushed;  // as the status page writes a time, or "never"
    std::optional<PagePlace> place;
    bool panel_ok = false;
    std::string panel_error;  // empty: none

    friend bool operator==(const PanelViewContent&, const PanelViewContent&) = default;
};

// Copies what the view shows; the caller holds the read lock.
PanelViewContent make_panel_view(const Snapshot& snapshot);

// How one byte of a line is drawn in its cell, as the panel stand-in (zentavo-sim) draws it:
// printable ASCII as itself (escaped where HTML needs it), a control character as a middle
// dot, any byte from 0x80 up as "?".
std::string_view panel_cell(char byte);

// Each line as exactly panel_view_columns cells: its first bytes one to a cell, then blank
// cells; bytes past the last column are not drawn, as the panel would not show them.
std::string compose_panel_view(const PanelViewContent& view);

// The view of the snapshot's current content, composed again only when what it shows has
// changed: the snapshot's version tells at no cost that nothing has, and when it has moved
// (the feed writes it too), the copied content is compared with that of the cached view. Never
// stale, for the reasons StatusPageCache gives; a poisoned lock panics on every request. Not
// synchronised: each thread that serves pages keeps its own.
class PanelViewCache {
public:
    explicit PanelViewCache(SnapshotHandle snapshot) : snapshot_(std::move(snapshot)) {}

    // Shared with the responses still being sent, which keep an older view alive.
    std::shared_ptr<const std::string> page();

    // How many times page() has composed a view: for the tests of the cache.
    std::uint64_t compositions() const { return compositions_; }

private:
    SnapshotHandle snapshot_;
    std::uint64_t version_ = 0;  // of the snapshot that content_ was last compared with
    PanelViewContent content_;   // of page_
    std::shared_ptr<const std::string> page_;
    std::uint64_t compositions_ = 0;
};

}  // namespace velmora
