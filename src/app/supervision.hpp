// What watches velmora from inside and what it tells the service manager: the watchdog over
// the runtime's loops, which ends the process with 101 when one stalls, and the readiness,
// liveness and stopping reports (on systemd; nothing elsewhere).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "io/watchdog.hpp"
#include "platform/async.hpp"
#include "platform/service_notify.hpp"

namespace velmora {

// How long a stalled process waits for its last log lines to reach the file.
inline constexpr std::chrono::seconds stall_flush_wait{2};

// The panel that a stalled process blanks before it exits, as the panel loop pushes to it.
struct PanelTarget {
    std::filesystem::path sender;
    std::string host;
    // The whole blank page's, not each line's: the exit waits no longer.
    std::chrono::milliseconds limit;
};

class Supervision {
public:
    // Watches the runtime's event loops: the tasks' one, and the web mirror's own (none with one
    // processor).
    // A service manager's watchdog interval shortens the timings' alive reports to suit it.
    Supervision(Runtime& runtime, WatchdogTimings timings);
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    // Starts the watchdog; fails when its thread cannot be had.
    Status start();
    // Ends the watchdog: past this point the loops may stop.
    void stop();

    // The page is served (READY=1).
    void ready();
    // The orderly shutdown has begun (STOPPING=1).
    void stopping();

    // The panel is known (the settings are read): a stall from here on blanks it before the
    // exit, in one attempt within the target's limit that takes no lock a loop may hold.
    void panel(PanelTarget target);

    // For the snapshot: each change of the data's or the panel's state becomes a STATUS= report
    // (core/health.hpp's service_status); nothing when no service manager listens.
    SnapshotWatch status_watch();

private:
    void notify(std::string_view state);
    [[noreturn]] void end_stalled_process(const std::string& loop, std::chrono::milliseconds silence);
    void report_status(std::uint64_t order, const std::string& text);

    std::mutex panel_mutex_;  // held only to copy the target
    std::optional<PanelTarget> panel_;
    Executor tasks_;
    Result<platform::ServiceNotifier> notifier_;
    std::atomic<bool> notify_failure_logged_{false};
    std::mutex status_mutex_;
    std::uint64_t status_order_ = 0;  // of the last status sent; guarded by status_mutex_
    Watchdog watchdog_;
};

}  // namespace velmora
