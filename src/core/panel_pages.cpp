/*
 * Chooses the pages from the snapshot and keeps a rotation index usable as their count changes.
 */
#include "core/panel_pages.hpp"

#include <algorithm>

namespace velmora {

std::vector<Page> pages_to_show(const Snapshot& snapshot, const LocalDateTime& now) {
    if (!snapshot.data_ok) return {message_page("NO DATA")};
    if (snapshot.rows.empty()) return {clock_page(now)};
    return paginate(snapshot.rows, snapshot.paused());
}

std::size_t page_to_push(std::size_t index, std::size_t page_count) { return index < page_count ? index : 0; }

std::size_t next_page_index(std::size_t pushed, std::size_t page_count) {
    // The floor of 1 prevents a modulo by zero; with 3 pages, 2 wraps to 0.
    return (pushed + 1) % std::max<std::size_t>(page_count, 1);
}

}  // namespace velmora
