// Internal faults: broken invariants that end the current task (never ordinary input).
//
// panic() hands the fault to the process's fault reporter at the point where it is raised, so
// that a backtrace taken there shows the faulting code, then unwinds the task with PanicUnwind.
// Whoever runs a task catches PanicUnwind silently (already reported). The core only raises
// faults: the reporter that logs them is installed by the app (log/panic.hpp); without one a
// fault is thrown unreported, which is what the core's own tests see.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace velmora {

class PanicUnwind : public std::exception {
public:
    explicit PanicUnwind(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

using FaultReporter = void (*)(std::string_view message, std::source_location where) noexcept;

// Replaces the reporter for every thread; none reports nothing.
void set_fault_reporter(FaultReporter reporter) noexcept;

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace velmora
