// Start-up, serving and the orderly shutdown: the whole life of one velmora process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view banner_line = "******************************";

inline constexpr int exit_ok = 0;
inline constexpr int exit_startup_failed = 1;
inline constexpr int exit_fatal = 101;

// The log file to open for a log_path setting: none for "" and "-", and none when the
// parent folder does not exist (the log folder is never created).
std::optional<std::string> log_file_for(const std::string& log_path);

// Runs velmora with the process's arguments; returns the exit status.
int run(int argc, char** argv);

}  // namespace velmora
