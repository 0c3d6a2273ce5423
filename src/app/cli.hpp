// The command line: options, help and version output, and the exit status for each outcome.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"

namespace velmora {

// The parsed command line: the configuration file named by -c, and the settings given as flags.
struct Cli {
    std::optional<std::string> config;
    Settings settings;

    friend bool operator==(const Cli&, const Cli&) = default;
};

// The process ends with this status without going further (help, version, usage error);
// the parser has already written its output.
struct CliExit {
    int status;
};

// Takes the arguments as UTF-8 texts, the program name first. Help and version go to `out`,
// usage errors (status 2) to `err`; texts that are not valid UTF-8 are a usage error.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                              std::ostream& err);

// The process's own arguments, with standard output and standard error.
std::variant<Cli, CliExit> parse_process_command_line(int argc, char** argv);

}  // namespace velmora
