// Every timing the program hands its loops, gathered in one place: each loop's own timings
// struct keeps its defaults, and in a build with the tests a run can divide them all by one
// factor, so that a soak run goes through a week of the program's cycles in minutes.
#pragma once

#include <chrono>

#include "io/panel_loop.hpp"
#include "io/shutdown.hpp"
#include "io/stream_loop.hpp"
#include "io/watchdog.hpp"
#include "io/web.hpp"
#include "log/log_rotation.hpp"

namespace velmora {

// How long the shutdown waits for the panel loop's last page.
inline constexpr std::chrono::seconds default_panel_shutdown_wait{10};

struct ProgramTimings {
    StreamTimings stream;
    PanelTimings panel;
    ServerLimits web;
    std::chrono::steady_clock::duration quit_poll = default_quit_poll;
    std::chrono::milliseconds panel_shutdown_wait = default_panel_shutdown_wait;
    WatchdogTimings watchdog;
    // The log's size bound: not a timing, so a test run sets a small one
    // (VELMORA_TEST_LOG_ROTATE_BYTES) rather than dividing it.
    LogRotation log_rotation;
    // What the defaults above were divided by (1: they are the program's own).
    unsigned divisor = 1;
};

// How a test run may shorten a timing: a pause (between two rounds of a loop), a limit that a
// real operation must meet (a sender's run, a client's request, a loop's heartbeat), or the
// watchdog's stall limit.
enum class TimingKind { pause, limit, stall };

// The one list of the program's timings: visit(name, kind, field) for each, the field a
// reference into t (const when t is). divided_timings divides what it lists and the tests check
// what it lists, so a timing is divided and checked exactly when it is here. Each struct is
// bound whole first, so that a field added to one stops the build here until it is listed
// below (or, if it is no timing, named in the binding only).
template <class Timings, class Visit>
void for_each_timing(Timings& t, Visit&& visit) {
    [[maybe_unused]] auto& [stream, panel, web, quit_poll, panel_shutdown_wait, watchdog, log_rotation, divisor] = t;
    [[maybe_unused]] auto& [backoff, read_timeout, answer_patience, stream_repeat] = t.stream;
    [[maybe_unused]] auto& [page_interval, sender_limit, panel_repeat] = t.panel;
    [[maybe_unused]] auto& [header_limit, body_limit, request_timeout, idle_timeout, close_linger, web_repeat,
                            max_connections] = t.web;
    [[maybe_unused]] auto& [stamp_every, stall_limit, alive_every] = t.watchdog;

    using enum TimingKind;
    visit("stream backoff", pause, t.stream.backoff);
    visit("stream read timeout", limit, t.stream.read_timeout);
    visit("stream answer patience", limit, t.stream.answer_patience);
    visit("stream repeat report", pause, t.stream.repeat_report_every);
    visit("page interval", pause, t.panel.page_interval);
    visit("sender limit", limit, t.panel.sender_limit);
    visit("panel repeat report", pause, t.panel.repeat_report_every);
    visit("request timeout", limit, t.web.request_timeout);
    visit("idle timeout", limit, t.web.idle_timeout);
    visit("close linger", pause, t.web.close_linger);
    visit("web repeat report", pause, t.web.repeat_report_every);
    visit("quit poll", pause, t.quit_poll);
    // Also at least twice the sender limit once divided (divided_timings).
    visit("panel shutdown wait", limit, t.panel_shutdown_wait);
    visit("watchdog stamp", pause, t.watchdog.stamp_every);
    visit("watchdog limit", stall, t.watchdog.limit);
    visit("watchdog alive", pause, t.watchdog.alive_every);
}

// Each timing divided by the divisor, but none below the floor of its kind: a pause stays long
// enough not to spin, and a limit that a real operation must meet (a sender's run, a client's
// request, a loop's heartbeat) stays long enough for that operation on a loaded machine. A
// divisor of 1 gives the timings unchanged.
ProgramTimings divided_timings(const ProgramTimings& timings, unsigned divisor);

// The timings of this run: the defaults, or in a build with the tests what the VELMORA_TEST_*
// settings make of them (VELMORA_TEST_TIME_DIVISOR, VELMORA_TEST_WATCHDOG_MS,
// VELMORA_TEST_LOG_ROTATE_BYTES). Reads the environment; called once, at start-up.
ProgramTimings program_timings();

}  // namespace velmora
