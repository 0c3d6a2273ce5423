#include "log/collapsing_log.hpp"

#include <algorithm>

#include "platform/local_time.hpp"

namespace velmora {

LogInstant log_clock_now() { return LogInstant{std::chrono::steady_clock::now(), platform::local_now()}; }

std::string repeat_report(const std::string& message, std::uint64_t count, const LocalDateTime& since) {
    return fmt::format("{} (repeated {} {} since {:02}:{:02}:{:02})", message, count, count == 1 ? "time" : "times",
                       since.hour, since.minute, since.second);
}

CollapsingLog::CollapsingLog(std::chrono::steady_clock::duration report_every, LogClock clock)
    : report_every_(report_every), clock_(std::move(clock)) {}

CollapsingLog::~CollapsingLog() {
    try {
        write_counts(clock_().steady);
    } catch (...) {
        // The counts are lost; nothing else is.
    }
}

void CollapsingLog::log(Level level, std::string message) {
    const LogInstant now = clock_();
    const auto known = std::find_if(run_.begin(), run_.end(),
                                    [&](const Line& line) { return line.level == level && line.text == message; });
    if (known != run_.end()) {
        const bool due = now.steady - known->last_written >= report_every_;
        if (due && known->left_out == 0) {
            // A repeat after a long quiet: the line itself says more than a count of one.
            log_event(level, log_target, message);
            known->last_written = now.steady;
            return;
        }
        if (known->left_out++ == 0) known->left_out_since = now.local;
        if (due) write_count(*known, now.steady);
        return;
    }
    write_counts(now.steady);
    if (run_.size() == run_capacity) run_.erase(run_.begin());
    log_event(level, log_target, message);
    run_.push_back(Line{level, std::move(message), now.steady});
}

void CollapsingLog::note_success() {
    if (run_.empty()) return;
    write_counts(clock_().steady);
    run_.clear();
}

void CollapsingLog::write_count(Line& line, std::chrono::steady_clock::time_point at) {
    // One repeat left out is the line itself, at its own time: a count would say no less in a
    // line of its own, and a line that came back once between others reads as it came.
    if (line.left_out == 1) log_event_at(line.left_out_since, line.level, log_target, line.text);
    else log_event(line.level, log_target, repeat_report(line.text, line.left_out, line.left_out_since));
    line.left_out = 0;
    line.last_written = at;
}

void CollapsingLog::write_counts(std::chrono::steady_clock::time_point at) {
    for (auto& line : run_) {
        if (line.left_out > 0) write_count(line, at);
    }
}

}  // namespace velmora
