// Internal faults: broken invariants that end the current task (never ordinary input).
//
// panic() reports the fault through the process-wide hook at the point where it is raised,
// so the backtrace shows the faulting code, then unwinds the task with PanicUnwind. Whoever
// runs a task catches PanicUnwind silently (already reported) and hands any other escaped
// exception to report_escaped_exception().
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

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Reports an exception that escaped a task or a request as an internal fault, unless it is a
// PanicUnwind, which was reported when it was raised.
void report_escaped_exception(std::exception_ptr error) noexcept;

}  // namespace velmora
