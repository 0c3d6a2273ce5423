// Small CLI11 helpers shared by the tools.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/port.hpp"

namespace velmora::tools {

// CLI11 would read "010" as 8 and "0x10" as 16; only plain decimal digits are accepted.
inline CLI::Validator decimal_digits() {
    return CLI::Validator(
        [](std::string& value) {
            return is_decimal_digits(value) ? std::string() : std::string("must be a decimal number");
        },
        "");
}

// A finite number of seconds in [low, high]; CLI11's own range check lets "nan" through.
inline CLI::Validator seconds_between(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& value) {
            double seconds = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) ||
                seconds < low || seconds > high) {
                return fmt::format("must be a number of seconds from {} to {}", low, high);
            }
            return std::string();
        },
        "");
}

// The arguments after the program name, in the reversed order CLI11's parse(vector) wants.
inline std::vector<std::string> cli_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    return std::vector<std::string>(args.rbegin(), args.rend() - 1);
}

}  // namespace velmora::tools
