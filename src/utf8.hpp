// UTF-8 text rules shared by the model and the sender runner.
#pragma once

#include <string>
#include <string_view>

namespace velmora::utf8 {

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing white space; ill-formed sequences count as content.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::string& out, char32_t cp);

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace velmora::utf8
