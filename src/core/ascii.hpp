// ASCII rules for protocol words (schemes, field names, codings, log levels), which are
// case-insensitive in ASCII only: no locale may make two different words equal; and the trim of
// the blanks around them. The one home of these rules: the shells use them too, rather than
// Beast's iequals, which the core cannot.
#pragma once

#include <algorithm>
#include <string_view>

namespace velmora {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Space and tab: the blanks around a header value, a filter item or a configuration word.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text without the leading and trailing characters for which is_space holds.
template <class IsSpace = bool (*)(char)>
constexpr std::string_view trim(std::string_view text, IsSpace is_space = is_blank) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace velmora
