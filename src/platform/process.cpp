#include "platform/process.hpp"

#include <fmt/format.h>

namespace velmora::platform {

std::string describe_status(const ProcessOutcome& outcome) {
    switch (outcome.kind) {
    case ProcessOutcome::Kind::Exited:
        if (outcome.code & 0x8000'0000u) return fmt::format("exit code: {:#x}", outcome.code);
        return fmt::format("exit code: {}", outcome.code);
    case ProcessOutcome::Kind::Signalled:
        return fmt::format("killed by signal {}", outcome.code);
    case ProcessOutcome::Kind::TimedOut:
        return "timed out";
    }
    return "unknown status";
}

std::string quote_windows_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows them, so only a run that
        // precedes an embedded quote (or the closing one) is doubled.
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = "\"";
    line.append(program);
    line.push_back('"');
    for (const auto& argument : args) {
        line.push_back(' ');
        line.append(quote_windows_argument(argument));
    }
    return line;
}

}  // namespace velmora::platform
