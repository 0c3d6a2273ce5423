// What the panel shows: its lines and pages built from the rows, the page set that fits the
// snapshot, and the rotation through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/cue.hpp"
#include "core/model.hpp"

namespace velmora {

inline constexpr std::size_t line_max_bytes = 32;

// The panel's form of an ETA: "???" when unknown, empty for 0 (the vehicle is next), else
// "{m}m".
std::string eta_str(std::optional<std::uint32_t> eta_min);

// What follows the plate on the row's line: the ETA, or the pause marker on the first row.
std::string trailing_field(const CueRow& row, bool paused);

// The panel's line for one row: position, plate and trailing field, at most line_max_bytes.
// When it is too long the trailing field goes whole, then the plate is cut; the position is
// never cut.
std::string format_line(const CueRow& row, bool paused);

// The rows four to a page in order, the last page filled with empty lines; no rows, no pages.
std::vector<PanelPage> paginate(const std::vector<CueRow>& rows, bool paused);

// The date ("DD.MM.YYYY") and the time ("HH:MM") on the first two lines.
PanelPage clock_page(const LocalDateTime& when);

// The text transliterated and cut to one line, on the first line.
PanelPage message_page(std::string_view text);

// In order of precedence: "NO DATA" while the feed is not healthy (whatever rows an earlier
// feed left), the clock page at `now` while the queue is empty, else the queue's pages, the
// first row marked while the plant is paused. Never empty.
std::vector<PanelPage> pages_to_show(const Snapshot& snapshot, const LocalDateTime& now);

// The rotation keeps its index while the set is rebuilt every cycle: the page at the index
// goes out, or the first one when the set has shrunk below it.
std::size_t page_to_push(std::size_t index, std::size_t page_count);

// After a push, failed or not, so that a failing page is not retried before the others. A
// count of 0 counts as 1.
std::size_t next_page_index(std::size_t pushed, std::size_t page_count);

}  // namespace velmora
