// The layout of one log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "log/level.hpp"

namespace velmora {

// Plain: the file's layout. Coloured: with terminal sequences. Journal: each line opened by the
// journal's priority prefix ("<3>", "<4>", "<6>", "<7>"), no colours.
enum class LineStyle { Plain, Coloured, Journal };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_field(Level level);

// The journal's priority for the level: "<3>" ERROR, "<4>" WARN, "<6>" INFO, "<7>" below.
std::string_view journal_prefix(Level level);

// The text with every byte that could end, forge or colour a line shown instead: "\n", "\r",
// "\t", "\x1b" and "\xNN" for the other C0 controls and DEL, "\u0085" for the C1 controls
// (U+0080 to U+009F), and "\xNN" for each byte that is not part of well-formed UTF-8 (a raw
// 0x9b is a terminal's CSI). Backslashes stay as they are: Windows paths read as written.
std::string escape_controls(std::string_view text);

// "YYYY-MM-DD HH:MM:SS.ffffff LEVEL target: message\n"; "<unknown time>" stands in for a
// missing time. The message is taken as it is (the caller escapes it); Coloured adds terminal
// sequences and nothing else, Journal the priority before each of the message's lines.
std::string format_log_line(const std::optional<LocalDateTime>& time, Level level, std::string_view target,
                            std::string_view message, LineStyle style);

}  // namespace velmora
