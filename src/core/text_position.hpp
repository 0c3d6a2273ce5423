// Where something sits in a text, as every message of velmora names it: "line L, column C".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// 1-based. Lines end at LF; the column counts characters (UTF-8 sequences), not bytes, so
// that it matches what an editor shows.
struct TextPosition {
    int line = 1;
    int column = 1;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// The column of the byte that follows `line_so_far`, the part of its line before it.
int column_after(std::string_view line_so_far);

// The position of the byte at `offset`; an offset past the end is the end.
TextPosition position_at(std::string_view text, std::size_t offset);

// "line L, column C"
std::string describe(TextPosition position);

}  // namespace velmora
