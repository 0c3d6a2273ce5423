// Every timing the program hands its loops, gathered in one place: each loop's own timings
// struct keeps its defaults, and in a build with the tests a run can divide them all by one
// factor, so that a soak run goes through a week of the program's cycles in minutes.
#pragma once

#include <chrono>

#include "app/app.hpp"
#include "io/panel_loop.hpp"
#include "io/shutdown.hpp"
#include "io/stream_loop.hpp"
#include "io/watchdog.hpp"
#include "io/web.hpp"
#include "log/log_rotation.hpp"

namespace velmora {

struct ProgramTimings {
    StreamTimings stream;
    PanelTimings panel;
    ServerLimits web;
    std::chrono::steady_clock::duration quit_poll = quit_poll_interval;
    std::chrono::milliseconds panel_shutdown_wait = velmora::panel_shutdown_wait;
    WatchdogTimings watchdog;
    // The log's size bound: not a timing, so a test run sets a small one
    // (VELMORA_TEST_LOG_ROTATE_BYTES) rather than dividing it.
    LogRotation log_rotation;
    // What the defaults above were divided by (1: they are the program's own).
    unsigned divisor = 1;
};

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
