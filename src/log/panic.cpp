#include "log/panic.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "log/log_format.hpp"
#include "log/logging.hpp"
#include "platform/backtrace.hpp"

namespace velmora {
namespace {

constexpr auto terminate_flush_limit = std::chrono::seconds(2);

std::atomic<bool> hook_installed{false};

// Shown relative to the source tree when they lie inside it, which this file's own path
// reveals: "src/core/model.cpp", not the build machine's absolute path.
std::string_view source_file_text(std::string_view file) {
    constexpr std::string_view own_relative = "src/log/panic.cpp";
    const std::string_view own = std::source_location::current().file_name();
    if (own.size() <= own_relative.size()) return file;
    if (!own.ends_with(own_relative) && !own.ends_with("src\\log\\panic.cpp")) return file;
    const auto root = own.substr(0, own.size() - own_relative.size());
    if (file.size() > root.size() && file.starts_with(root)) return file.substr(root.size());
    return file;
}

// Not inlined, so that the frames its callers skip are always the same: this one, and for a
// panic the reporter's, so that the backtrace starts at panic().
[[gnu::noinline]] void report_fault(std::string_view location, std::string_view text, std::size_t skip) noexcept {
    try {
        auto backtrace = platform::capture_backtrace(skip);
        if (backtrace.empty()) backtrace = "<backtrace unavailable>";
        // The report's own line feed and backtrace stay; what came from the fault is escaped
        // like any logged text.
        const auto message = fmt::format("panic at {}: {}\n{}", escape_controls(location), escape_controls(text),
                                         backtrace);
        if (hook_installed.load(std::memory_order_acquire)) {
            log_event_verbatim(Level::Error, log_target, message);
        } else {
            write_stderr(message + "\n");
        }
    } catch (...) {
        // Nothing left to report it with.
    }
}

// Called by panic(): the reporter's own frame and this one are left out of the backtrace.
[[gnu::noinline]] void report_panic(std::string_view message, std::source_location where) noexcept {
    try {
        report_fault(fmt::format("{}:{}", source_file_text(where.file_name()), where.line()), message, 2);
    } catch (...) {
        // Nothing left to report it with.
    }
}

[[noreturn]] void on_terminate() noexcept {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        if (auto error = std::current_exception()) {
            report_escaped_exception(error);
        } else {
            report_fault("<unknown>", "std::terminate called without an active exception", 1);
        }
        // The process is about to end: give the file writer a moment so the report survives.
        log_flush(terminate_flush_limit);
    }
    std::abort();
}

}  // namespace

void report_escaped_exception(std::exception_ptr error) noexcept {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const PanicUnwind&) {
        // Reported where it was raised.
    } catch (const std::exception& e) {
        report_fault("<unknown>", e.what(), 1);
    } catch (const std::string& text) {
        report_fault("<unknown>", text, 1);
    } catch (const char* text) {
        report_fault("<unknown>", text != nullptr ? text : "<non-string panic payload>", 1);
    } catch (...) {
        report_fault("<unknown>", "<non-string panic payload>", 1);
    }
}

void install_panic_hook() {
    hook_installed.store(true, std::memory_order_release);
    set_fault_reporter(report_panic);
    std::set_terminate(on_terminate);
}

}  // namespace velmora
