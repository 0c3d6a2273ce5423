// The queue as it is shown: which orders are visible, their numbered rows with ETAs, and the
// ASCII form of their texts. The panel's pages are built from these rows (core/panel_pages.hpp),
// the status page's rows too (core/status_page.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace velmora {

// One ASCII byte per character: ASCII as is (control characters included), 62 accented Latin
// letters to their base letter, everything else '?'. Invalid UTF-8 bytes count as one
// character each. Never fails; the result has at most as many bytes as the text.
std::string transliterate(std::string_view text);

// The orders that are shown, in the manager's order: every one but the deleted.
std::vector<Order> visible_queue(std::vector<Order> orders);

// One row per visible order, numbered from 1 in queue order, the plate (or number)
// transliterated, and the ETA from the loads ahead of it: unknown from the first order ahead
// that has no time.
std::vector<CueRow> build_cue(const std::vector<Order>& visible);

// "PAUZA" for position 1 while the plant is stopped, otherwise the ETA text as given: the
// panel and the page show the same pause, each beside its own form of the ETA.
std::string eta_or_pause(bool paused, std::size_t position, std::string eta);

}  // namespace velmora
