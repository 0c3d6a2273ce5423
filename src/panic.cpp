#include "panic.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "platform/backtrace.hpp"

namespace velmora {
namespace {

constexpr auto terminate_flush_limit = std::chrono::seconds(2);

std::atomic<bool> hook_installed{false};

// Shown relative to the source tree when they lie inside it, which this file's own path
// reveals: "src/model.cpp", not the build machine's absolute path.
std::string_view source_file_text(std::string_view file) {
    constexpr std::string_view own_relative = "src/panic.cpp";
    const std::string_view own = std::source_location::current().file_name();
    if (own.size() <= own_relative.size()) return file;
    if (!own.ends_with(own_relative) && !own.ends_with("src\\panic.cpp")) return file;
    const auto root = own.substr(0, own.size() - own_relative.size());
    if (file.size() > root.size() && file.starts_with(root)) return file.substr(root.size());
    return file;
}

// Not inlined, so that the frame skipped below is always this one.
[[gnu::noinline]] void report_fault(std::string_view location, std::string_view text) noexcept {
    try {
        auto backtrace = platform::capture_backtrace(1);
        if (backtrace.empty()) backtrace = "<backtrace unavailable>";
        const auto message = fmt::format("panic at {}: {}\n{}", location, text, backtrace);
        if (hook_installed.load(std::memory_order_acquire)) {
            log_event(Level::Error, log_target, message);
        } else {
            write_stderr(message + "\n");
        }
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
            report_fault("<unknown>", "std::terminate called without an active exception");
        }
        // The process is about to end: give the file writer a moment so the report survives.
        log_flush(terminate_flush_limit);
    }
    std::abort();
}

}  // namespace

void panic(std::string_view message, std::source_location where) {
    report_fault(fmt::format("{}:{}", source_file_text(where.file_name()), where.line()), message);
    throw PanicUnwind(std::string(message));
}

void report_escaped_exception(std::exception_ptr error) noexcept {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const PanicUnwind&) {
        // Reported where it was raised.
    } catch (const std::exception& e) {
        report_fault("<unknown>", e.what());
    } catch (const std::string& text) {
        report_fault("<unknown>", text);
    } catch (const char* text) {
        report_fault("<unknown>", text != nullptr ? text : "<non-string panic payload>");
    } catch (...) {
        report_fault("<unknown>", "<non-string panic payload>");
    }
}

void install_panic_hook() {
    hook_installed.store(true, std::memory_order_release);
    std::set_terminate(on_terminate);
}

}  // namespace velmora
