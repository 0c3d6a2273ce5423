#include "app/supervision.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/health.hpp"
#include "log/logging.hpp"

namespace velmora {

namespace {

using std::chrono::milliseconds;

std::vector<WatchedLoop> watched_loops(Runtime& runtime) {
    std::vector<WatchedLoop> loops;
    for (Runtime::Loop* loop : runtime.event_loops()) loops.push_back({loop->name, loop->context.get_executor()});
    return loops;
}

void report_stall(const std::string& loop, milliseconds silence) {
    log_error("watchdog: {} has run no handler for {}s, exiting", loop,
              std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    (void)log_flush(stall_flush_wait);
}

// Past this point nothing is waited for beyond a bound: a stalled loop may hold any lock (the
// log's writers, too, may wait on a disk or a reader that has stopped), and the orderly
// shutdown would run on the stalled loop. So the report runs on a thread of its own, and the
// exit comes when it is done or when its time is up, whichever is first.
[[noreturn]] void end_stalled_process(const std::string& loop, milliseconds silence) {
    const auto reported = std::make_shared<std::promise<void>>();
    auto done = reported->get_future();
    try {
        std::thread([reported, loop, silence] {
            report_stall(loop, silence);
            reported->set_value();
        }).detach();
        (void)done.wait_for(stall_flush_wait + std::chrono::seconds(1));
    } catch (const std::system_error&) {
        report_stall(loop, silence);  // no thread to be had: the report, at the risk of its locks
    }
    std::_Exit(exit_fatal);
}

#ifdef VELMORA_TEST_HOOKS
// Test builds only: VELMORA_TEST_BLOCK_TASK_LOOP makes the task loop block once the page is served.
bool test_blocks_task_loop() {
    const char* value = std::getenv("VELMORA_TEST_BLOCK_TASK_LOOP");
    return value != nullptr && *value != '\0';
}

void block_forever() {
    std::promise<void> never;
    never.get_future().wait();
}
#endif

WatchdogTimings with_service_interval(WatchdogTimings timings) {
    // A service manager that expects reports more often than the default gets them at a third
    // of its interval, so that one late report is no reason to kill the service.
    if (const auto interval = platform::watchdog_interval_from_environment()) {
        timings.alive_every = std::min(timings.alive_every, std::chrono::duration_cast<milliseconds>(*interval / 3));
        timings.alive_every = std::max(timings.alive_every, milliseconds(1));
    }
    return timings;
}

Result<platform::ServiceNotifier> notifier_from_environment() {
    const auto address = platform::notify_socket_from_environment();
    if (!address) return platform::ServiceNotifier();
    return platform::ServiceNotifier::open(*address);
}

}  // namespace

Supervision::Supervision(Runtime& runtime, WatchdogTimings timings)
    : tasks_(runtime.tasks().get_executor()),
      notifier_(notifier_from_environment()),
      watchdog_(watched_loops(runtime), with_service_interval(timings), end_stalled_process,
                [this] { notify("WATCHDOG=1"); }) {}

Status Supervision::start() { return watchdog_.start(); }

void Supervision::stop() { watchdog_.stop(); }

void Supervision::ready() {
    notify("READY=1");
#ifdef VELMORA_TEST_HOOKS
    if (test_blocks_task_loop()) asio::post(tasks_, block_forever);
#endif
}

void Supervision::stopping() { notify("STOPPING=1"); }

SnapshotWatch Supervision::status_watch() {
    if (!notifier_ || !notifier_->enabled()) return {};
    return {.digest = service_status,
            .changed = [this](std::uint64_t order, const std::string& text) { report_status(order, text); }};
}

// Sent as the writers hand it over, never looked for: each write that changes the text tells it.
void Supervision::report_status(std::uint64_t order, const std::string& text) {
    const std::lock_guard lock(status_mutex_);
    if (order <= status_order_) return;
    status_order_ = order;
    notify("STATUS=" + text);
}

// A service manager that cannot be told is no reason to stop serving the panel: the failure
// is logged once and the run goes on.
void Supervision::notify(std::string_view state) {
    Status sent = notifier_ ? notifier_->send(state) : Status(notifier_.error());
    if (!sent && !notify_failure_logged_.exchange(true)) {
        log_warn("cannot notify the service manager: {}", sent.error().full_text());
    }
}

}  // namespace velmora
