// TCP port numbers as people write them, in settings and in addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

inline constexpr std::int64_t max_port = 65535;

// At least one digit and nothing else: no sign, no blank, no base prefix.
constexpr bool is_decimal_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// 0 to 65535.
constexpr std::optional<std::uint16_t> port_from_integer(std::int64_t value) {
    if (value < 0 || value > max_port) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Plain decimal digits, leading zeros allowed ("010" is 10, not 8), within 0 to 65535.
constexpr std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!is_decimal_digits(text)) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        if (value > max_port) return std::nullopt;
    }
    return port_from_integer(value);
}

}  // namespace velmora
