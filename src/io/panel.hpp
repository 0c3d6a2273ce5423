// Putting one page on the LED panel by running the sender program once per line, and
// finding that program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/panel_pages.hpp"
#include "platform/async.hpp"

namespace velmora {

// How long one run of the sender may take, from just after its start.
inline constexpr std::chrono::milliseconds default_sender_limit{std::chrono::seconds(5)};
// Of a failing sender's standard error: any real diagnostic fits, and a sender that writes
// without end cannot grow the log line or the status page with it.
inline constexpr std::size_t sender_stderr_kept = 4096;

// A sender's standard error as a failure message shows it: decoded (ill-formed sequences as
// U+FFFD) and trimmed. When `left_out` bytes were not kept, the kept part is cut back to a
// whole character and ends with a note of how many bytes are missing.
std::string sender_diagnostic(std::string_view kept, std::uint64_t left_out);

// A line as the sender can be given it, each character that an argument cannot carry a "?"
// (as transliteration shows what the panel cannot): a NUL, at which every system ends an
// argument, and for a sender run through cmd.exe (a batch file on Windows) also a line feed, a
// carriage return and a Ctrl-Z, at which cmd.exe ends its command. So one hostile plate costs
// its own characters, never the rest of the page.
std::string sendable_line(std::string line, bool through_cmd);

// The sender program to run: the configured path verbatim, else the first of the known
// install locations that exists, else the bare name for the system's program search.
std::filesystem::path resolve_zentavo(const std::string& configured);

// How far one push got: the sender took the first `sent` lines, `lines` holds them as composed
// (each went to the sender as sendable_line gives it), and the status is the first failure, if
// any.
struct PagePush {
    Status status;
    std::size_t sent = 0;
    PanelPage lines;  // as composed; only the first `sent` went out
    PanelPage given;  // the same lines as the sender took them (sendable_line), what the panel shows
};

// Lines strictly one after another, each run within the time limit, each as sendable_line
// gives it; the first failing line ends the page. When the caller abandons the wait (a lost
// race), the running sender is killed and reaped, and nothing is reported.
awaitable<PagePush> push_page_lines(std::filesystem::path sender, std::string host, PanelPage page,
                                    std::chrono::milliseconds time_limit = default_sender_limit);

// push_page_lines for a caller that needs only the status.
awaitable<Status> push_page(std::filesystem::path sender, std::string host, PanelPage page,
                            std::chrono::milliseconds time_limit = default_sender_limit);

}  // namespace velmora
