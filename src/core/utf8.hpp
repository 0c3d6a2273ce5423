// UTF-8 text rules shared by the model and the sender runner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// U+FFFD, what stands for an ill-formed sequence.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart (at least 1)
    bool valid;
    char32_t code_point;  // 0 when not valid
};

// The sequence at the front of the bytes (which must not be empty): well-formed means no
// overlong form, no surrogate and nothing past U+10FFFF.
Sequence next_sequence(std::string_view bytes);

bool is_continuation_byte(char byte);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing white space; ill-formed sequences count as content.
std::string_view trim_white_space(std::string_view text);

// The text without one leading byte order mark (EF BB BF), which some editors and Windows
// PowerShell 5.1 put at the start of a UTF-8 file; a second one is text and stays.
std::string_view without_byte_order_mark(std::string_view text);

// The longest front of the text of at most `limit` bytes that does not end inside a
// character; a view into the text.
std::string_view clip_to_bytes(std::string_view text, std::size_t limit);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::string& out, char32_t cp);

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace velmora::utf8
