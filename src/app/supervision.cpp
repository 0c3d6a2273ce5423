#include "app/supervision.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/health.hpp"
#include "core/panel_pages.hpp"
#include "io/panel.hpp"
#include "log/logging.hpp"

namespace velmora {

namespace {

using std::chrono::milliseconds;

std::vector<WatchedLoop> watched_loops(Runtime& runtime) {
    std::vector<WatchedLoop> loops;
    for (Runtime::Loop* loop : runtime.event_loops()) loops.push_back({loop->name, loop->context.get_executor()});
    return loops;
}

// The blank page on a loop of its own, on the calling thread, where nothing of the stalled
// loops is touched: the sender runner takes no lock and logs nothing.
Status push_blank_page(const PanelTarget& panel) {
    std::optional<Status> pushed;
    asio::io_context loop(1);
    asio::co_spawn(loop, push_page(panel.sender, panel.host, message_page(""), panel.limit),
                   [&pushed](std::exception_ptr error, Status status) {
                       pushed = error ? Status(Error("the sender runner failed")) : std::move(status);
                   });
    loop.run_for(panel.limit);
    if (!pushed) return Error(fmt::format("not done within {}ms", panel.limit.count()));
    return *pushed;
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
      watchdog_(
          watched_loops(runtime), with_service_interval(timings),
          [this](const std::string& loop, milliseconds silence) { end_stalled_process(loop, silence); },
          [this] { notify("WATCHDOG=1"); },
          [](milliseconds lateness) {
              log_info("watchdog: woke {}s late, the whole process was held up; every loop starts a fresh interval",
                       std::chrono::duration_cast<std::chrono::seconds>(lateness).count());
          }) {}

// Past this point nothing is waited for beyond a bound: a stalled loop may hold any lock (the
// log's writers, too, may wait on a disk or a reader that has stopped; a sender's start may
// wait on the allocator's), and the orderly shutdown would run on the stalled loop. So the
// report and the blank page run on threads of their own, and the exit comes when both are done
// or when their time is up, whichever is first.
void Supervision::end_stalled_process(const std::string& loop, milliseconds silence) {
    std::optional<PanelTarget> panel;
    {
        std::lock_guard lock(panel_mutex_);
        panel = panel_;
    }
    const milliseconds blank_wait = panel ? panel->limit + milliseconds(500) : milliseconds(0);
    const auto blanked = std::make_shared<std::promise<Status>>();
    std::shared_future<Status> blank = blanked->get_future().share();
    const auto reported = std::make_shared<std::promise<void>>();
    auto done = reported->get_future();
    try {
        if (panel) {
            std::thread([blanked, target = *panel] { blanked->set_value(push_blank_page(target)); }).detach();
        } else {
            blanked->set_value(Error("the panel is not known yet"));
        }
    } catch (const std::system_error& error) {
        blanked->set_value(Error::from_code(error.code()).context("no thread for it"));
    }
    const auto report = [loop, silence, blank, blank_wait, known = panel.has_value()] {
        log_error("watchdog: {} has run no handler for {}s, exiting", loop,
                  std::chrono::duration_cast<std::chrono::seconds>(silence).count());
        if (known && blank.wait_for(blank_wait) == std::future_status::ready) {
            if (const Status& pushed = blank.get(); pushed.ok()) {
                log_info("outro page pushed");
            } else {
                log_warn("outro page push failed: {}", pushed.error().full_text());
            }
        }
        (void)log_flush(stall_flush_wait);
    };
    try {
        std::thread([reported, report] {
            report();
            reported->set_value();
        }).detach();
        (void)done.wait_for(blank_wait + stall_flush_wait + std::chrono::seconds(1));
    } catch (const std::system_error&) {
        report();  // no thread to be had: the report, at the risk of its locks
    }
    std::_Exit(exit_fatal);
}

Status Supervision::start() { return watchdog_.start(); }

void Supervision::stop() { watchdog_.stop(); }

void Supervision::ready() {
    notify("READY=1");
#ifdef VELMORA_TEST_HOOKS
    if (test_blocks_task_loop()) asio::post(tasks_, block_forever);
#endif
}

void Supervision::stopping() { notify("STOPPING=1"); }

void Supervision::panel(PanelTarget target) {
    std::lock_guard lock(panel_mutex_);
    panel_ = std::move(target);
}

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
