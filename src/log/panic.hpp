// The report of internal faults: each becomes one ERROR event with its location, text and a
// backtrace of the thread that raised it.
#pragma once

#include <exception>

namespace velmora {

// Makes the logging facility the fault reporter of panic() (core/fault.hpp) and the
// handler of std::terminate, whose exception is reported the same way.
void install_panic_hook();

// Reports an exception that escaped a task or a request as an internal fault, unless it is a
// PanicUnwind, which was reported when it was raised.
void report_escaped_exception(std::exception_ptr error) noexcept;

}  // namespace velmora
