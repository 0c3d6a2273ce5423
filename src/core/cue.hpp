// The display side of the queue: visible orders, rows, ASCII text and four-line panel pages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/model.hpp"
#include "core/utf8.hpp"

namespace velmora {

inline constexpr std::size_t line_max_bytes = 32;

// One ASCII byte per character: ASCII as is, 62 accented Latin letters to their base
// letter, everything else '?'. Invalid UTF-8 bytes count as one character each.
std::string transliterate(std::string_view text);

std::vector<Order> visible_queue(std::vector<Order> orders);
std::vector<CueRow> build_cue(const std::vector<Order>& visible);

using utf8::clip_to_bytes;
std::string eta_str(std::optional<std::uint32_t> eta_min);
// "PAUZA" for position 1 while the plant is stopped, otherwise the ETA text as given: the
// panel and the page show the same pause, each beside its own form of the ETA.
std::string eta_or_pause(bool paused, std::size_t position, std::string eta);

std::string trailing_field(const CueRow& row, bool paused);
// The panel's line for one row: position, plate and trailing field, cut to line_max_bytes.
std::string format_line(const CueRow& row, bool paused);
std::vector<Page> paginate(const std::vector<CueRow>& rows, bool paused);
Page clock_page(const LocalDateTime& when);
Page message_page(std::string_view text);

}  // namespace velmora
