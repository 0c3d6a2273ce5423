// The calling thread's stack, as text for a fault report.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::platform {

// One line per frame, innermost first, no trailing line feed; skip drops that many frames of
// the caller's own. Never throws; empty when nothing could be captured.
std::string capture_backtrace(std::size_t skip = 0) noexcept;

}  // namespace velmora::platform
