// Running a child program to completion: arguments only (never a shell), null standard input,
// standard output and error captured, a time limit, and no child outliving its wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "async.hpp"
#include "error.hpp"

namespace velmora::platform {

struct ProcessOutcome {
    enum class Kind { Exited, Signalled, TimedOut };

    Kind kind = Kind::Exited;
    // The exit code (Windows: the full 32-bit code) or the signal number; 0 when timed out.
    std::uint32_t code = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

// Starts the program and waits for it to exit and close both output pipes, at most `limit`
// counted from just after the start. A bare program name is looked up the platform's way
// (PATH); a name with a directory part is used as is. The child runs in the caller's working
// directory and environment, inherits no handle or descriptor but the three standard ones, and
// on POSIX gets its own process group so that a terminal's Ctrl-C does not reach it.
//
// On timeout the child is killed and the outcome is TimedOut. When the caller gives up the
// wait (the coroutine loses a race, or its frame is destroyed) the child is killed too and
// reaped before the frame is gone. The error is the system's reason for a failed start or a
// failed wait, without context.
awaitable<Result<ProcessOutcome>> run_process(std::filesystem::path program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit);

// "exit code: 1", "exit code: 0xc0000005" (lower-case hex when the top bit of the 32-bit code
// is set), "killed by signal 9", "timed out".
std::string describe_status(const ProcessOutcome& outcome);

// One argument quoted so that the Microsoft C runtime's command-line splitting gives it back
// unchanged: untouched when it needs no quotes, otherwise in double quotes with embedded
// quotes and the backslash runs before them escaped. Works on UTF-8 as on UTF-16, since only
// ASCII characters are special.
std::string quote_windows_argument(std::string_view argument);

// The full command line: the program in double quotes (the runtime reads the program name
// without escapes, and a Windows file name holds no double quote), then each argument quoted.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace velmora::platform
