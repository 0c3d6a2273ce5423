#include "log/collapsing_log.hpp"

#include "platform/local_time.hpp"

namespace velmora {

LogInstant log_clock_now() { return LogInstant{std::chrono::steady_clock::now(), platform::local_now()}; }

std::string repeat_report(const std::string& message, std::uint64_t count, const LocalDateTime& since) {
    return fmt::format("{} (repeated {} {} since {:02}:{:02}:{:02})", message, count, count == 1 ? "time" : "times",
                       since.hour, since.minute, since.second);
}

CollapsingLog::CollapsingLog(LogClock clock) : clock_(std::move(clock)) {}

CollapsingLog::~CollapsingLog() {
    try {
        if (left_out_ > 0) write_left_out(clock_().steady);
    } catch (...) {
        // The count is lost; nothing else is.
    }
}

void CollapsingLog::log(Level level, std::string message) {
    const LogInstant now = clock_();
    if (last_ && last_->level == level && last_->text == message) {
        const bool due = now.steady - last_written_ >= repeat_report_interval;
        if (due && left_out_ == 0) {
            // A repeat after a long quiet: the line itself says more than a count of one.
            write(level, message, now.steady);
            return;
        }
        if (left_out_++ == 0) left_out_since_ = now.local;
        if (due) write_left_out(now.steady);
        return;
    }
    write_left_out(now.steady);
    write(level, message, now.steady);
    last_ = Line{level, std::move(message)};
}

void CollapsingLog::note_success() {
    if (left_out_ > 0) write_left_out(clock_().steady);
    last_.reset();
}

void CollapsingLog::write(Level level, const std::string& text, std::chrono::steady_clock::time_point at) {
    log_event(level, log_target, text);
    last_written_ = at;
}

void CollapsingLog::write_left_out(std::chrono::steady_clock::time_point at) {
    if (left_out_ == 0 || !last_) return;
    write(last_->level, repeat_report(last_->text, left_out_, left_out_since_), at);
    left_out_ = 0;
}

}  // namespace velmora
