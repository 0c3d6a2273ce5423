/*
 * Lays out one log line in a single string and, as a separate step, makes control bytes in a text
 * visible. The style only decides which pieces are empty: colour sequences unless Coloured, the
 * priority unless Journal, so the same format strings serve all three. The functions share no
 * state, and format_log_line does not call escape_controls, so escaping has to come before it.
 */
#include "log/log_format.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/utf8.hpp"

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

// Newline, tab and DEL count as not plain, so such text takes the slow path in escape_controls.
bool is_plain_ascii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

void append_control(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); return;
    }
}

}  // namespace

// Every result is five characters wide, which keeps the targets aligned in a column.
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

std::string_view journal_prefix(Level level) {
    switch (level) {
    case Level::Error: return "<3>";
    case Level::Warn: return "<4>";
    case Level::Info: return "<6>";
    case Level::Debug:
    case Level::Trace: return "<7>";
    }
    return "<6>";
}

std::string escape_controls(std::string_view text) {
    if (is_plain_ascii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) append_control(out, byte);
            else out += static_cast<char>(byte);
            text.remove_prefix(1);
            continue;
        }
        // The length must be at least 1 even for an invalid sequence, or the loop would never end.
        const auto sequence = utf8::next_sequence(text);
        if (!sequence.valid) {
            for (std::size_t i = 0; i < sequence.length; ++i) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
            }
        } else if (sequence.code_point <= 0x9f) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(sequence.code_point));
        } else {
            out += text.substr(0, sequence.length);
        }
        text.remove_prefix(sequence.length);
    }
    return out;
}

std::string format_log_line(const std::optional<LocalDateTime>& time, Level level, std::string_view target,
                            std::string_view message, LineStyle style) {
    const bool coloured = style == LineStyle::Coloured;
    const auto on = [coloured](std::string_view sequence) { return coloured ? sequence : std::string_view(); };
    const std::string_view priority = style == LineStyle::Journal ? journal_prefix(level) : std::string_view();

    std::string line;
    // A plain line needs 36 bytes besides target and message: 26 for the time, 5 for the level, 5
    // for separators and the newline. Colours add 25 more, and the string then grows by itself.
    line.reserve(48 + target.size() + message.size());
    auto out = std::back_inserter(line);
    out = fmt::format_to(out, "{}{}", priority, on(dim));
    if (time) {
        out = fmt::format_to(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", time->year, time->month, time->day,
                             time->hour, time->minute, time->second, time->microsecond);
    } else {
        out = fmt::format_to(out, "<unknown time>");
    }
    out = fmt::format_to(out, "{} {}{}{} {}{}:{} ", on(reset), on(level_colour(level)), level_field(level), on(reset),
                         on(dim), target, on(reset));
    // Without a priority the message goes in whole, with any newlines it holds.
    if (priority.empty()) {
        line += message;
    } else {
        // The journal takes each line as an entry of its own: each carries the priority.
        for (std::size_t start = 0;;) {
            const auto end = message.find('\n', start);
            // When no newline is left, the count is npos and takes the rest. At Info, "a\nb" ends
            // up as "a", a newline, then "<6>b"; the time, level and target stand only before "a".
            line += message.substr(start, end == std::string_view::npos ? end : end - start);
            if (end == std::string_view::npos) break;
            line += '\n';
            line += priority;
            start = end + 1;
        }
    }
    line += '\n';
    return line;
}

}  // namespace velmora
