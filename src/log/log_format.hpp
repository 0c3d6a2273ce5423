// The layout of one log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "log/level.hpp"

namespace velmora {

enum class LineStyle { Plain, Coloured };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_field(Level level);

// "YYYY-MM-DD HH:MM:SS.ffffff LEVEL target: message\n"; "<unknown time>" stands in for a
// missing time. Coloured adds terminal sequences and nothing else.
std::string format_log_line(const std::optional<LocalDateTime>& time, Level level, std::string_view target,
                            std::string_view message, LineStyle style);

}  // namespace velmora
