// The loop that keeps the LED panel showing the queue: one page of the snapshot per cycle, a
// blank panel at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/config.hpp"
#include "core/model.hpp"
#include "io/cancel.hpp"
#include "io/panel.hpp"
#include "log/collapsing_log.hpp"
#include "platform/async.hpp"

namespace velmora {

inline constexpr std::chrono::seconds default_page_interval{5};

// The loop's clock; the defaults are the program's, tests pass short ones.
struct PanelTimings {
    // From the end of one push to the start of the next.
    std::chrono::steady_clock::duration page_interval = default_page_interval;
    // For each run of the sender, the outro page's included.
    std::chrono::milliseconds sender_limit = default_sender_limit;
    // While a push failure repeats, its count is logged at most this often.
    std::chrono::steady_clock::duration repeat_report_every = repeat_report_interval;
};

// Pushes the empty page that closes every run, and logs how that went through the caller's
// log (the panel loop's writes the counts of its repeated failures first). Touches no
// snapshot, so it still runs after a cycle has met a poisoned one; the caller may record what
// went out.
awaitable<PagePush> blank_panel(std::filesystem::path sender, std::string panel_host, CollapsingLog& log,
                                std::chrono::milliseconds limit = default_sender_limit);

// Stands around the loop's cycles, inside the part whose every way out blanks the panel (the
// program's test builds make a fault there on purpose); none by default.
using CyclesWrapper = std::function<awaitable<void>(awaitable<void>)>;

// Pushes one page of the current snapshot per cycle, then waits; ends when the token is
// cancelled, or by an internal fault of a cycle (a poisoned snapshot lock), which it rethrows.
// Either way it blanks the panel first, so that no queue stays on it that nobody drives.
awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token, PanelTimings timings = {},
                           CyclesWrapper wrap = {});

}  // namespace velmora
