/*
 * Checks how a byte offset into a text becomes a line and a column, both counted from 1, and how
 * that position reads in words. One table drives both checks: position_at must give the row's
 * position, and describe must spell that same position out.
 */
#include "core/text_position.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(PositionAt, LinesEndAtLfAndColumnsCountCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t offset;
        TextPosition expected;
    };
    // The rows fit one rule: the column is 1 plus the bytes between the line's start and the
    // offset that are not UTF-8 continuation bytes. In "\xC5\x99x" offsets 1 and 2 both give
    // column 2, since only \xC5 counts.
    const Case cases[] = {
        {"start", "abc", 0, {1, 1}},
        {"inside the first line", "abc", 2, {1, 3}},
        {"the end", "abc", 3, {1, 4}},
        {"past the end is the end", "ab\ncd", 99, {2, 3}},
        {"on the LF itself", "ab\ncd", 2, {1, 3}},
        {"just after the LF", "ab\ncd", 3, {2, 1}},
        {"empty lines count", "\n\n\nx", 3, {4, 1}},
        {"a CR is a character, not a line end", "a\rb", 2, {1, 3}},
        {"a two-byte character is one column", "\xC5\x99x", 2, {1, 2}},
        {"a four-byte character is one column", "\xF0\x9F\x98\x80x", 4, {1, 2}},
        {"inside a character: the column of that character's next byte", "\xC5\x99x", 1, {1, 2}},
        {"a stray continuation byte counts for nothing", "\x80x", 1, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(position_at(c.text, c.offset), c.expected);
        EXPECT_EQ(describe(position_at(c.text, c.offset)),
                  "line " + std::to_string(c.expected.line) + ", column " + std::to_string(c.expected.column));
    }
}

}  // namespace
}  // namespace velmora
