// The command line: options, help and version output, and the exit status for each outcome.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "config.hpp"

namespace velmora {

// The process ends with this status without going further (help, version, usage error);
// the parser has already written its output.
struct CliExit {
    int status;
};

// Takes the arguments as UTF-8 texts, the program name first. Texts that are not valid
// UTF-8 are a usage error.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace velmora
