// The two shutdown triggers (the stop signals, Ctrl-C among them, and the quit file) and the
// quit file's check-and-remove.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "io/cancel.hpp"
#include "platform/async.hpp"

namespace velmora {

inline constexpr std::string_view quit_file_path = "quit";
inline constexpr std::chrono::seconds default_quit_poll{1};

// Removes the file on the blocking pool. True when it was removed, or when something is there
// that cannot be removed (the failure is logged); false when nothing was there.
awaitable<bool> take_quit_file(Executor blocking, std::filesystem::path path);

// Checks for the quit file every poll interval until it appears (then cancels the token) or
// the token is cancelled.
awaitable<void> quit_file_loop(Executor blocking, CancellationToken token,
                               std::chrono::steady_clock::duration poll_interval = default_quit_poll);

// The name a log line gives a stop signal: "Ctrl-C" for SIGINT, "SIGTERM", "SIGHUP".
std::string_view stop_signal_name(int signal_number);

// Cancels the token on the first stop signal (SIGINT, that is Ctrl-C, SIGTERM, and on POSIX
// SIGHUP) and takes every later one (logged, otherwise ignored) for as long as the task is
// kept; it ends only when it is dropped. Where none can be watched, it ends when the token is
// cancelled.
awaitable<void> wait_signals(CancellationToken token);

}  // namespace velmora
