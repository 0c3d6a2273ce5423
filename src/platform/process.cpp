/*
 * Words an outcome from its kind and code alone, ignoring captured output.
 */
#include "platform/process.hpp"

#include <fmt/format.h>

namespace velmora::platform {

std::string describe_status(const ProcessOutcome& outcome) {
    switch (outcome.kind) {
    case ProcessOutcome::Kind::Exited:
        // POSIX exit statuses stop at 255, so they stay decimal.
        if (outcome.code & 0x8000'0000u) return fmt::format("exit code: {:#x}", outcome.code);
        return fmt::format("exit code: {}", outcome.code);
    case ProcessOutcome::Kind::Signalled: return fmt::format("killed by signal {}", outcome.code);
    case ProcessOutcome::Kind::TimedOut: return "timed out";
    }
    // Reached only if kind holds a value outside its enumerators.
    return "unknown status";
}

}  // namespace velmora::platform
