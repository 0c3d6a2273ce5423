// The log of one place in a loop that may say the same things every few seconds for hours (a
// manager that is down, or that takes every connection and drops it; a panel switched off):
// each line is written the first time, identical repeats are counted instead, and each count
// is written at most every ten minutes while they go on, and once more before the place logs
// anything new, succeeds or ends. A count of one is never written: the one repeat left out is
// written itself, with the time it came, so that folding never adds a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "log/level.hpp"
#include "log/logging.hpp"

namespace velmora {

inline constexpr std::chrono::minutes repeat_report_interval{10};

// The moment of a line: steady for the intervals, local for the text.
struct LogInstant {
    std::chrono::steady_clock::time_point steady;
    LocalDateTime local;
};
using LogClock = std::function<LogInstant()>;

// The program's clock.
LogInstant log_clock_now();

// The line that stands for `count` (two or more) left-out repeats of `message`, the first of
// them at `since`: "<message> (repeated <count> times since HH:MM:SS)".
std::string repeat_report(const std::string& message, std::uint64_t count, const LocalDateTime& since);

// Owned by one place and used from one strand (not thread-safe). Lines go to the process-wide
// facility with velmora's target. A repeat is a line of the same level and text as one of the
// place's current run: the lines since its last success, up to run_capacity of them (a new one
// past that pushes the oldest out).
class CollapsingLog {
public:
    static constexpr std::size_t run_capacity = 4;

    // A count is written at most once every report_every while the repeats go on.
    explicit CollapsingLog(std::chrono::steady_clock::duration report_every = repeat_report_interval,
                           LogClock clock = log_clock_now);
    CollapsingLog(const CollapsingLog&) = delete;
    CollapsingLog& operator=(const CollapsingLog&) = delete;
    // Writes the count still left out: a loop dropped where it waits says no last line.
    ~CollapsingLog();

    void log(Level level, std::string message);

    // The place succeeded: the counts still left out are written, and the next failure is a
    // first line again.
    void note_success();

    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        log_formatted(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        log_formatted(Level::Warn, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        log_formatted(Level::Error, format, std::forward<Args>(args)...);
    }

private:
    template <class... Args>
    void log_formatted(Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (log_enabled(level)) log(level, fmt::format(format, std::forward<Args>(args)...));
    }

    struct Line {
        Level level;
        std::string text;
        std::chrono::steady_clock::time_point last_written;  // the line itself or its count
        std::uint64_t left_out = 0;
        LocalDateTime left_out_since{};
    };

    static void write_count(Line& line, std::chrono::steady_clock::time_point at);
    void write_counts(std::chrono::steady_clock::time_point at);

    std::chrono::steady_clock::duration report_every_;
    LogClock clock_;
    std::vector<Line> run_;  // in the order they were first written
};

}  // namespace velmora
