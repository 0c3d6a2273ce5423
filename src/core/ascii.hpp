// ASCII rules for protocol words (schemes, field names, codings, log levels), which are
// case-insensitive in ASCII only: no locale may make two different words equal. The one home
// of the rule: the shells use it too, rather than Beast's iequals, which the core cannot.
#pragma once

#include <algorithm>
#include <string_view>

namespace velmora {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace velmora
