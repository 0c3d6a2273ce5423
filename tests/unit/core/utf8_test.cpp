#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // Adjacent literals end a hex escape; each case stays on its line.
    // clang-format off
    const std::vector<Case> cases = {
        {"", ""},
        {"  AB 123 ", "AB 123"},
        {"\t\r\n x \v\f", "x"},
        {"\xC2\xA0" "77" "\xE3\x80\x80", "77"},            // no-break space, ideographic space
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},          // zero-width space is not white space
        {" \xC3\xA1 ", "\xC3\xA1"},                         // letters stay
        {"\xFF  ", "\xFF"},                                 // an ill-formed byte is content
        {"  \xE2\x80", "\xE2\x80"},                         // so is a cut-off sequence at the end
        {"\xC2\xA0\xC2\xA0", ""},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, DecodesLossilyOneReplacementPerIllFormedPart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Adjacent literals end a hex escape; each case stays on its line.
    // clang-format off
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC5\x99" "ad", "\xC5\x99" "ad"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                      // truncated three-byte sequence: one replacement
        {"\xE2\x82" "x", r + "x"},
        {"\xED\xA0\x80", r + r + r},          // a surrogate is not text
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", r + r},                  // overlong
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, ValidatesWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Adjacent literals end a hex escape; each case stays on its line.
    // clang-format off
    const std::vector<Case> cases = {
        {"", true},
        {"exactly8", true},
        {"more than eight ASCII bytes", true},
        {"ASCII run then \xC5\x99", true},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
        {"\xF4\x90\x80\x80", false},                 // past U+10FFFF
        {"\xED\xA0\x80", false},                      // surrogate
        {"\xE0\x80\xAF", false},                      // overlong
        {"\xC1\xBF", false},
        {"1234567\xC5", false},                        // cut off at the end of an 8-byte block
        {"12345678\xC5", false},                       // cut off just past it
        {"1234567\x80" "abcdefgh", false},             // a stray continuation byte in the block
        {std::string("a\0b", 3), true},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
}

TEST(ClipToBytes, NeverCutsACharacter) {
    const std::string forty(40, 'a');
    const std::string split = std::string(31, 'b') + "é" + "c";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {forty, 32, std::string(32, 'a')},
        {split, 32, std::string(31, 'b')},
        {split, 33, std::string(31, 'b') + "é"},
        {forty, 0, ""},
        {"", 0, ""},
        {std::string(32, 'x'), 32, std::string(32, 'x')},
        {"é", 1, ""},
        {"a\u20ac", 3, "a"},
        {"\U0001F600", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
        const std::string_view clipped = utf8::clip_to_bytes(c.text, c.limit);
        EXPECT_EQ(clipped, c.expected);
        EXPECT_EQ(clipped.data(), c.text.data());
    }
}

}  // namespace
}  // namespace velmora
