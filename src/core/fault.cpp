/*
 * Keeps one process-wide reporter and calls it before a panic unwinds.
 */
#include "core/fault.hpp"

#include <atomic>

namespace velmora {
namespace {

std::atomic<FaultReporter> fault_reporter{nullptr};

}  // namespace

void set_fault_reporter(FaultReporter reporter) noexcept { fault_reporter.store(reporter, std::memory_order_release); }

void panic(std::string_view message, std::source_location where) {
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    if (const auto reporter = fault_reporter.load(std::memory_order_acquire)) reporter(message, where);
    throw PanicUnwind(std::string(message));
}

}  // namespace velmora
