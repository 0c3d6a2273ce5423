/*
 * Renders an event as one text line, with or without terminal colours. The timestamp, level,
 * target and message are appended to a single buffer, and the colour sequences pass through a
 * helper that yields nothing for the plain style, so both styles share one layout.
 */
#include "log/log_format.hpp"

#include <iterator>

#include <fmt/format.h>

namespace velmora {
namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    }
    return "";
}

}  // namespace

// The names are padded to five characters so that targets line up in a column.
std::string_view level_field(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "?????";
}

std::string format_log_line(const std::optional<LocalDateTime>& time, Level level, std::string_view target,
                            std::string_view message, LineStyle style) {
    const bool coloured = style == LineStyle::Coloured;
    const auto on = [coloured](std::string_view sequence) { return coloured ? sequence : std::string_view(); };

    std::string line;
    // A plain line with a known time needs 36 characters besides target and message: 26 of
    // timestamp, 5 of level, 5 of separators and newline. Colours add 25 more, so a coloured line
    // may still reallocate.
    line.reserve(48 + target.size() + message.size());
    auto out = std::back_inserter(line);
    out = fmt::format_to(out, "{}", on(dim));
    if (time) {
        out = fmt::format_to(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", time->year, time->month, time->day,
                             time->hour, time->minute, time->second, time->microsecond);
    } else {
        out = fmt::format_to(out, "<unknown time>");
    }
    fmt::format_to(out, "{} {}{}{} {}{}:{} {}\n", on(reset), on(level_colour(level)), level_field(level), on(reset),
                   on(dim), target, on(reset), message);
    return line;
}

}  // namespace velmora
