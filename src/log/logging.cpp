#include "log/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "log/log_file.hpp"
#include "log/log_filter.hpp"
#include "log/log_format.hpp"
#include "log/log_writer.hpp"
#include "platform/local_time.hpp"
#include "platform/standard_streams.hpp"
#include "platform/text.hpp"

namespace velmora {
namespace {

constexpr auto guard_stop_limit = std::chrono::seconds(5);

// Immutable once published. A replaced facility is never freed, since another thread may still
// be logging through it; it stays reachable through the one that replaced it.
struct Facility {
    LogFilter filter;
    LineStyle stderr_style = LineStyle::Coloured;
    std::shared_ptr<LogWriter> file;
    const Facility* replaced = nullptr;
};

std::atomic<const Facility*> installed{nullptr};

LineStyle stderr_style_from_environment();

// Never destroyed, like everything the facility owns: threads still log while the process exits.
const Facility& before_init() {
    static const Facility* facility = new Facility{LogFilter::defaults(), stderr_style_from_environment(), nullptr,
                                                   nullptr};
    return *facility;
}

const Facility& current() {
    // Acquire pairs with the release in log_init's exchange, so a thread that sees the pointer
    // also sees the finished Facility behind it.
    const Facility* facility = installed.load(std::memory_order_acquire);
    return facility ? *facility : before_init();
}

// Standard error takes what the file takes, so its queue holds less: it is the second copy.
constexpr std::size_t stderr_queue_capacity = 16'384;

std::string lost_lines_text(std::uint64_t lost, std::string_view reason) {
    return escape_controls(fmt::format("{} log lines lost: {}", lost, reason));
}

// Counts of lines lost on standard error, told there once its reader reads again.
LossNotes stderr_loss_notes() {
    LossNotes notes;
    notes.lost_line = [](std::uint64_t lost, std::string_view reason) {
        return format_log_line(platform::local_now(), Level::Warn, log_target, lost_lines_text(lost, reason),
                               current().stderr_style);
    };
    return notes;
}

// The writer of standard error, started with the first line for it and never stopped: lines
// come until the process ends. None when the system refused the thread; the lines are then
// written by whoever logs them, under stderr_mutex().
LogWriter* stderr_writer() {
    // The owner is kept where the leak checker sees it, and never destroyed.
    static std::shared_ptr<LogWriter>* const owner = []() -> std::shared_ptr<LogWriter>* {
        auto writer = std::make_shared<LogWriter>(std::make_unique<DescriptorSink>(platform::standard_error_descriptor),
                                                  stderr_queue_capacity, stderr_loss_notes());
        if (!writer->start()) return nullptr;
        return new std::shared_ptr<LogWriter>(std::move(writer));
    }();
    return owner != nullptr ? owner->get() : nullptr;
}

std::mutex& stderr_mutex() {
    // Never freed, so a thread that logs during static destruction still finds a live mutex.
    static auto* mutex = new std::mutex;
    return *mutex;
}

void push_stderr(std::string text) {
    if (auto* writer = stderr_writer()) {
        writer->push(std::move(text));
        return;
    }
    std::lock_guard lock(stderr_mutex());
    platform::write_descriptor(platform::standard_error_descriptor, text);
}

// What the log file tells of itself (a rotation that failed, a file opened anew), on the file
// writer's thread, which logs like any other: the line reaches the file after the ones queued.
void report_from_file(Level level, const std::string& text) { log_event(level, log_target, text); }

// The file's losses: the first on standard error at once, the count in the file once it takes
// lines again.
LossNotes file_loss_notes() {
    LossNotes notes;
    notes.lost_line = [](std::uint64_t lost, std::string_view reason) {
        return format_log_line(platform::local_now(), Level::Warn, log_target, lost_lines_text(lost, reason),
                               LineStyle::Plain);
    };
    notes.first_loss = [](std::string_view reason) {
        const auto text = fmt::format("log lines are lost until the log file takes them again: {}", reason);
        push_stderr(format_log_line(platform::local_now(), Level::Warn, log_target, escape_controls(text),
                                    current().stderr_style));
    };
    return notes;
}

std::optional<std::string> filter_variable() {
    const char* value = std::getenv(log_filter_variable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The journal gets priorities and no colours. Elsewhere the common NO_COLOR convention: set
// and not empty turns the colours off, for a log collector that would store the sequences.
LineStyle stderr_style_from_environment() {
    if (platform::standard_error_is_journal()) return LineStyle::Journal;
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0' ? LineStyle::Plain : LineStyle::Coloured;
}

void publish(Level level, std::string_view target, const std::optional<LocalDateTime>& time, std::string_view message) {
    const Facility& facility = current();
    if (!facility.filter.enabled(level, target)) return;
    push_stderr(format_log_line(time, level, target, message, facility.stderr_style));
    if (facility.file) facility.file->push(format_log_line(time, level, target, message, LineStyle::Plain));
}

}  // namespace

LogGuard::LogGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
// The moved-from guard is left with a null writer, so its destructor stops nothing.
LogGuard::LogGuard(LogGuard&& other) noexcept : writer_(std::move(other.writer_)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // Dropping the pointer alone would not stop the old writer, because its facility still
        // holds a reference to it.
        if (writer_) writer_->stop(guard_stop_limit);
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    if (writer_) writer_->stop(guard_stop_limit);
}

Result<std::optional<LogGuard>> log_init(const std::optional<std::string>& path, LogRotation rotation) {
    auto filter = LogFilter::from_variable(filter_variable());

    std::shared_ptr<LogWriter> writer;
    if (path) {
        auto file = RotatingLogFile::open(platform::path_from_utf8(*path), rotation, report_from_file);
        if (!file) return std::move(file).error();
        writer = std::make_shared<LogWriter>(std::move(*file), LogWriter::default_capacity, file_loss_notes());
        if (auto started = writer->start(); !started) return std::move(started).error();
    }

    auto* facility = new Facility{std::move(filter), stderr_style_from_environment(), writer,
                                  installed.load(std::memory_order_acquire)};
    const Facility* previous = facility->replaced;
    while (!installed.compare_exchange_weak(previous, facility, std::memory_order_acq_rel)) {
        facility->replaced = previous;
    }

    if (!writer) return std::optional<LogGuard>();
    return std::optional<LogGuard>(LogGuard(std::move(writer)));
}

bool log_enabled(Level level, std::string_view target) { return current().filter.enabled(level, target); }

void log_event(Level level, std::string_view target, std::string_view message) {
    if (!log_enabled(level, target)) return;
    publish(level, target, platform::local_now(), escape_controls(message));
}

void log_event_at(const LocalDateTime& time, Level level, std::string_view target, std::string_view message) {
    if (!log_enabled(level, target)) return;
    publish(level, target, time, escape_controls(message));
}

void log_event_verbatim(Level level, std::string_view target, std::string_view message) {
    publish(level, target, platform::local_now(), message);
}

void write_stderr(std::string_view text) { push_stderr(std::string(text)); }

bool stderr_is_journal() { return current().stderr_style == LineStyle::Journal; }

std::string stderr_entry(Level level, std::string_view text) {
    if (!stderr_is_journal()) return std::string(text) + "\n";
    return std::string(journal_prefix(level)) + escape_controls(text) + "\n";
}

bool log_flush(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [deadline] {
        return std::chrono::ceil<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    };
    const auto& file = current().file;
    const bool file_done = !file || file->flush(left());
    auto* standard_error = stderr_writer();
    const bool stderr_done = !standard_error || standard_error->flush(left());
    return file_done && stderr_done;
}

// The counts belong to the current writer, so they start again at zero once log_init installs
// another file sink.
std::uint64_t log_lines_dropped() {
    const auto& file = current().file;
    return file ? file->dropped() : 0;
}

std::uint64_t log_lines_written() {
    const auto& file = current().file;
    return file ? file->written() : 0;
}

}  // namespace velmora
