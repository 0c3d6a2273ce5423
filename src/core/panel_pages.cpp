/*
 * Turns a snapshot of the queue into text pages for the panel and steps an index through them.
 * pages_to_show picks a message, the clock or the queue; for the queue, paginate has format_line
 * build each row's line. No state is kept here: the caller holds the rotation index, passes it
 * through page_to_push, and gives the index pushed to next_page_index.
 */
#include "core/panel_pages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace velmora {

std::string eta_str(std::optional<std::uint32_t> eta_min) {
    if (!eta_min) return "???";
    if (*eta_min == 0) return "";
    return fmt::format("{}m", *eta_min);
}

std::string trailing_field(const CueRow& row, bool paused) {
    return eta_or_pause(paused, row.position, eta_str(row.eta_min));
}

std::string format_line(const CueRow& row, bool paused) {
    const std::string trailing = trailing_field(row, paused);
    std::string head = fmt::format("{} {}", row.position, row.plate);
    // Without this case an ETA of 0 would leave a blank at the line's end.
    std::string full = trailing.empty() ? head : fmt::format("{} {}", head, trailing);
    if (full.size() <= line_max_bytes) return full;
    // The trailing text goes whole, never shortened; then the plate is cut, never the position.
    if (head.size() <= line_max_bytes) return head;
    const std::string prefix = fmt::format("{} ", row.position);
    // The sizes are unsigned, so an overlong prefix would wrap to a huge room. Position 12 makes a
    // 3-byte prefix and leaves 29 bytes.
    const std::size_t room = prefix.size() > line_max_bytes ? 0 : line_max_bytes - prefix.size();
    return fmt::format("{}{}", prefix, utf8::clip_to_bytes(row.plate, room));
}

std::vector<PanelPage> paginate(const std::vector<CueRow>& rows, bool paused) {
    std::vector<PanelPage> pages;
    // Rounds up: at four lines a page, 5 rows give (5 + 3) / 4 = 2 pages.
    pages.reserve((rows.size() + panel_page_lines - 1) / panel_page_lines);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k % panel_page_lines == 0) pages.emplace_back();
        pages.back()[k % panel_page_lines] = format_line(rows[k], paused);
    }
    return pages;
}

PanelPage clock_page(const LocalDateTime& when) {
    return PanelPage{fmt::format("{:02}.{:02}.{}", when.day, when.month, when.year),
                     fmt::format("{:02}:{:02}", when.hour, when.minute), "", ""};
}

PanelPage message_page(std::string_view text) {
    // Transliterated before the cut, so that the byte limit holds for the final text.
    const std::string ascii = transliterate(text);
    return PanelPage{std::string(utf8::clip_to_bytes(ascii, line_max_bytes)), "", "", ""};
}

std::vector<PanelPage> pages_to_show(const Snapshot& snapshot, const LocalDateTime& now) {
    if (!snapshot.data_ok) return {message_page("NO DATA")};
    // Comes before the pause is looked at, so a paused plant with no rows still shows the clock.
    if (snapshot.rows.empty()) return {clock_page(now)};
    return paginate(snapshot.rows, snapshot.paused());
}

std::size_t page_to_push(std::size_t index, std::size_t page_count) { return index < page_count ? index : 0; }

std::size_t next_page_index(std::size_t pushed, std::size_t page_count) {
    // The max keeps the modulo from dividing by zero; after page 2 of 3 pages, (2 + 1) % 3 returns
    // to 0.
    return (pushed + 1) % std::max<std::size_t>(page_count, 1);
}

}  // namespace velmora
