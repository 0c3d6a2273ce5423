#include "app/timings.hpp"

#include <algorithm>

#ifdef VELMORA_TEST_HOOKS
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "log/logging.hpp"
#endif

namespace velmora {

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A pause shorter than this would make its loop spin rather than wait.
constexpr milliseconds pause_floor = 10ms;
// A sender's run, a client's request or the manager's answer: a process start on a busy
// 2-core machine takes tens of milliseconds at worst, so this leaves a wide margin.
constexpr milliseconds operation_floor = 2s;
// A loop that runs no handler at all for this long has stalled, however loaded the machine.
constexpr milliseconds stall_floor = 20s;

template <class Duration>
Duration divided(Duration duration, unsigned divisor, milliseconds floor) {
    const Duration shorter = duration / divisor;
    return std::max(shorter, std::min(duration, std::chrono::duration_cast<Duration>(floor)));
}

}  // namespace

ProgramTimings divided_timings(const ProgramTimings& timings, unsigned divisor) {
    if (divisor <= 1) return timings;
    ProgramTimings d = timings;
    for_each_timing(d, [divisor](std::string_view, TimingKind kind, auto& timing) {
        const milliseconds floor = kind == TimingKind::pause   ? pause_floor
                                   : kind == TimingKind::limit ? operation_floor
                                                               : stall_floor;
        timing = divided(timing, divisor, floor);
    });
    // The wait covers a push under way and the blank page after it, each up to the sender limit.
    d.panel_shutdown_wait = std::max(d.panel_shutdown_wait, 2 * d.panel.sender_limit);
    d.divisor = timings.divisor * divisor;
    return d;
}

#ifdef VELMORA_TEST_HOOKS
namespace {

// A whole number within the bounds, or nothing (said on standard error when it is malformed).
std::optional<long long> test_setting(const char* name, long long least, long long most) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size() || number < least || number > most) {
        write_stderr(fmt::format("warning: {} ignored: not a whole number from {} to {}\n", name, least, most));
        return std::nullopt;
    }
    return number;
}

}  // namespace

ProgramTimings program_timings() {
    ProgramTimings timings;
    if (const auto divisor = test_setting("VELMORA_TEST_TIME_DIVISOR", 1, 100'000)) {
        timings = divided_timings(timings, static_cast<unsigned>(*divisor));
    }
    // A stall limit of its own, for the watchdog's tests; the other watchdog timings follow it.
    if (const auto limit = test_setting("VELMORA_TEST_WATCHDOG_MS", 100, 3'600'000)) {
        timings.watchdog.limit = milliseconds(*limit);
        timings.watchdog.stamp_every = timings.watchdog.limit / 12;
        timings.watchdog.alive_every = timings.watchdog.limit / 3;
    }
    // Small enough for a short run to rotate the log several times.
    if (const auto bytes = test_setting("VELMORA_TEST_LOG_ROTATE_BYTES", 1024, 1LL << 40)) {
        timings.log_rotation.max_bytes = static_cast<std::uint64_t>(*bytes);
    }
    // How often the log's path is compared with the open file (a harness that puts another file
    // behind the log's descriptor keeps velmora from opening the path anew).
    if (const auto ms = test_setting("VELMORA_TEST_LOG_CHECK_MS", 0, 86'400'000)) {
        timings.log_rotation.check_path_every = milliseconds(*ms);
    }
    return timings;
}
#else
ProgramTimings program_timings() { return {}; }
#endif

}  // namespace velmora
