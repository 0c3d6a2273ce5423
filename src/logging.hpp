// The process-wide logging facility: levels ERROR, WARN and INFO, a target filter, a
// standard-error sink and an optional non-blocking file sink with its own writer thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"

namespace velmora {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view log_target = "velmora";

// Stops the file writer when destroyed: what is still queued is written out, waiting a
// bounded time for it.
class LogGuard {
public:
    struct Writer;
    explicit LogGuard(std::shared_ptr<Writer> writer);
    LogGuard(LogGuard&&) noexcept;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

private:
    std::shared_ptr<Writer> writer_;
};

// Installs the facility; with a path, also the file sink (append, create). Fails, installing
// nothing, when the file cannot be opened. The guard is present exactly when the file sink is.
Result<std::optional<LogGuard>> log_init(const std::optional<std::string>& path);

// Replaces the internal-fault report: each fault becomes one ERROR event with its location,
// text and a backtrace.
void install_panic_hook();

// Whether an event of the program at this level passes the filter.
bool log_enabled(Level level, std::string_view target = log_target);
void log_event(Level level, std::string_view target, std::string_view message);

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
