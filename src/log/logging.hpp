// The process-wide logging facility: five levels (log/level.hpp), a target filter, a
// standard-error sink and an optional file sink, each a bounded queue with a writer thread of
// its own, so that no logger ever waits for a disk or a reader. The file is rotated past a
// size (log/log_file.hpp).
//
// Until log_init succeeds, events go to standard error only, filtered by the default list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "log/level.hpp"
#include "log/log_rotation.hpp"

namespace velmora {

class LogWriter;

// Stops the file writer when destroyed: what is still queued is written out, waiting a
// bounded time for it. Lines logged afterwards do not reach the file.
class LogGuard {
public:
    explicit LogGuard(std::shared_ptr<LogWriter> writer);
    LogGuard(LogGuard&&) noexcept;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

private:
    std::shared_ptr<LogWriter> writer_;
};

// Installs the facility, replacing an earlier one; with a path (UTF-8), also the file sink
// (append, create, rotated as given). Fails with the system's text, installing nothing, when
// the file cannot be opened. The guard is present exactly when the file sink is. The filter
// comes from VELMORA_LOG, read here.
Result<std::optional<LogGuard>> log_init(const std::optional<std::string>& path, LogRotation rotation = {});

// Whether an event at this level and target passes the filter. Lock-free.
bool log_enabled(Level level, std::string_view target = log_target);

// One event, at this moment or at the one given. The message is one line: every control
// character in it (a peer's CR, LF or ESC) is shown escaped (log/log_format.hpp), so that no
// text can forge or colour a line.
void log_event(Level level, std::string_view target, std::string_view message);
void log_event_at(const LocalDateTime& time, Level level, std::string_view target, std::string_view message);
// For the program's own events of several lines (the fault report and its backtrace) alone: the
// message goes out as it is, its caller having escaped what in it came from values.
void log_event_verbatim(Level level, std::string_view target, std::string_view message);

// Hands the text to standard error's writer in one piece, after the lines queued before it,
// without waiting for the reader (start-up texts too, before and after the facility).
void write_stderr(std::string_view text);

// Whether standard error is the journal's stream (JOURNAL_STREAM), where the facility's lines
// carry the journal's priorities and no colours.
bool stderr_is_journal();
// A text of its own for standard error, ended by a line feed: under the journal one entry, with
// the level's priority and its control characters escaped; elsewhere as it is.
std::string stderr_entry(Level level, std::string_view text);

// Waits, at most the limit in all, until the lines queued so far for the file and for standard
// error are written. True when they are. Called before the process ends, so that a stalled
// reader of standard error holds the exit no longer than the limit.
bool log_flush(std::chrono::milliseconds limit);

// Lines of the current file sink lost (queue full or failed write), and written; the lines
// that tell of losses are not counted.
std::uint64_t log_lines_dropped();
std::uint64_t log_lines_written();

template <class... Args>
void log_at(Level level, fmt::format_string<Args...> format, Args&&... args) {
    // The filter runs first so that disabled events cost no formatting.
    if (log_enabled(level)) log_event(level, log_target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Error, format, std::forward<Args>(args)...);
}

}  // namespace velmora
