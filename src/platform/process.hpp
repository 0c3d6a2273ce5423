// Running a child program to completion: arguments only (never a shell), null standard input,
// standard output and error captured up to a bound, a time limit, and no child outliving its
// wait or velmora.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/async.hpp"

namespace velmora::platform {

struct ProcessOutcome {
    enum class Kind { Exited, Signalled, TimedOut };

    Kind kind = Kind::Exited;
    // The exit code (Windows: the full 32-bit code) or the signal number; 0 when timed out.
    std::uint32_t code = 0;
    // The first bytes of each stream, up to the bound asked for; the rest was read and dropped.
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_left_out = 0;
    std::uint64_t stderr_left_out = 0;

    bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

// How long the program may run and how much of its output is kept. A program may write any
// amount: what is past the bound is read and thrown away, so memory stays bounded and the
// program never blocks on a full pipe.
struct RunLimits {
    std::chrono::milliseconds time;  // for the program itself, counted from just after the start
    std::size_t keep_stdout = 0;
    std::size_t keep_stderr = 0;
    // Once the program has exited, how long its pipes may stay open: a helper it left running
    // may hold them for as long as it likes, and must not turn an exit into a timeout.
    std::chrono::milliseconds pipe_grace{200};
};

// Starts the program and waits for it to exit, reading both output pipes meanwhile. A bare
// program name is looked up the platform's way (PATH); a name with a directory part is used
// as is. On Windows a batch file (.bat, .cmd) is run by the system's cmd.exe on a line quoted
// by cmd.exe's rules, so that no argument is read as a command, a redirection or a variable;
// it is looked for in the working directory, then along PATH. An argument that cmd.exe cannot
// be given safely (a line break in it) fails the start, and nothing runs. The child runs in the caller's working
// directory and environment, inherits no handle or descriptor but the three standard ones, and on POSIX gets its own
// process group so that a terminal's Ctrl-C does not reach it.
//
// The outcome is the program's own exit status once it has exited, after at most
// `pipe_grace` for the pipes to end; a descendant that still holds them is left alone. A
// program still running at the time limit is killed with all its descendants (POSIX: its
// process group; Windows: its job), and the outcome is TimedOut. When the caller gives up the
// wait (the coroutine loses a race, or its frame is destroyed) the program is killed the same
// way and reaped before the frame is gone. Should velmora itself end in any way, even killed
// outright, a program still running ends with it (Linux: a parent-death signal; Windows: a
// job that is killed when its last handle closes). The error is the system's reason for a
// failed start or a failed wait, or why an argument for a batch file was refused; on Windows a
// failure to set up the job says so before it.
awaitable<Result<ProcessOutcome>> run_process(std::filesystem::path program, std::vector<std::string> args,
                                              RunLimits limits);

// "exit code: 1", "exit code: 0xc0000005" (lower-case hex when the top bit of the 32-bit code
// is set), "killed by signal 9", "timed out".
std::string describe_status(const ProcessOutcome& outcome);

}  // namespace velmora::platform
