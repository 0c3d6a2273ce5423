/*
 * Turns a byte offset into a line and column by counting from the start of the text, so a call
 * costs time in proportion to the offset.
 */
#include "core/text_position.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace velmora {

int column_after(std::string_view line_so_far) {
    const auto characters = std::count_if(line_so_far.begin(), line_so_far.end(),
                                          [](char c) { return !utf8::is_continuation_byte(c); });
    return static_cast<int>(characters) + 1;
}

TextPosition position_at(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    return {static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1,
            column_after(before.substr(line_start))};
}

std::string describe(TextPosition position) {
    return fmt::format("line {}, column {}", position.line, position.column);
}

}  // namespace velmora
