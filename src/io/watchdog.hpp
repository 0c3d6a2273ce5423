// A watchdog over the event loops. A loop that stops running handlers (a deadlock, a
// blocking call in a handler) looks healthy from outside: its threads exist, its sockets are
// open. So every watched loop stamps a heartbeat from a timer handler of its own, and a plain
// thread, on no loop, checks the stamps: it sleeps until a silence could first pass the limit or
// an alive report is due, so that an idle process wakes seldom.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/async.hpp"

namespace velmora {

struct WatchdogTimings {
    // How often each loop stamps its heartbeat: a quarter of the limit, so that a loop that
    // waits for a processor a while is still far from it, and an idle process wakes seldom.
    std::chrono::milliseconds stamp_every{15'000};
    // A loop whose last stamp is older than this has stalled.
    std::chrono::milliseconds limit{60'000};
    // How often the watcher reports that every loop is alive.
    std::chrono::milliseconds alive_every{20'000};
};

// The watcher's judgement of its looks at the loops' stamps, apart from its thread and its
// clock. Only silence the watcher watched counts: when its own wake-up comes far later than it
// asked for, the whole process (or the machine under it) was held up, every loop with it, and
// that gap is no loop's fault; each loop then starts a fresh interval instead.
class StallJudge {
public:
    using Clock = std::chrono::steady_clock;

    // `start` is when the loops were last known to run (their first stamps).
    StallJudge(std::size_t loops, WatchdogTimings timings, Clock::time_point start);

    struct Verdict {
        // The first loop whose watched silence is past the limit, and that silence.
        std::optional<std::size_t> stalled;
        std::chrono::milliseconds silence{0};
        // How late the wake-up came, when it was too late for the gap to be judged.
        std::optional<std::chrono::milliseconds> held_up;
        // No loop is past the limit and an alive report is due (the first look's always is).
        bool report_alive = false;
    };

    // One look: the watcher asked to wake at `due` and woke at `now`; stamps[i] is loop i's
    // last stamp (as many as the loops).
    Verdict look(Clock::time_point due, Clock::time_point now, const std::vector<Clock::time_point>& stamps);

    // When to look next after a look at `now` that found no stall: just after the oldest
    // watched silence would pass the limit, when the next alive report is due, and never more
    // than a third of the limit away, whichever is first.
    Clock::time_point next_look(Clock::time_point now, const std::vector<Clock::time_point>& stamps) const;

    // A wake-up later than this past its due time means the process was held up.
    std::chrono::milliseconds tolerated_lateness() const { return timings_.limit / 6; }

private:
    Clock::time_point watched_since(std::size_t loop, Clock::time_point stamp) const;

    const WatchdogTimings timings_;
    std::vector<Clock::time_point> fresh_from_;
    std::optional<Clock::time_point> last_alive_;
};

struct WatchedLoop {
    std::string name;  // "task loop", as the stall report names it
    Executor executor;
};

class Watchdog {
public:
    // Called on the watcher's thread, once, for the first loop found stalled; the watcher
    // then ends. The silence is the time since that loop's last stamp.
    using OnStall = std::function<void(const std::string& loop, std::chrono::milliseconds silence)>;
    // Called on the watcher's thread at most once per alive_every, while every loop has
    // stamped within the limit.
    using OnAlive = std::function<void()>;
    // Called on the watcher's thread when its wake-up came this late: the process was held up
    // (stopped, or the machine paused), and every loop was given a fresh interval.
    using OnHeldUp = std::function<void(std::chrono::milliseconds lateness)>;

    Watchdog(std::vector<WatchedLoop> loops, WatchdogTimings timings, OnStall on_stall, OnAlive on_alive = {},
             OnHeldUp on_held_up = {});
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

    // Arms each loop's heartbeat and starts the watcher thread; the limit counts from here.
    // Fails when the system refuses the thread (the heartbeats then end at their next stamp).
    Status start();

    // Ends the watcher (waiting for a report under way) and the heartbeats, at their next
    // stamp or when their loop goes. Idempotent.
    void stop();

private:
    struct Heartbeat;

    void watch();
    std::vector<std::chrono::steady_clock::time_point> stamps() const;

    const WatchdogTimings timings_;
    const OnStall on_stall_;
    const OnAlive on_alive_;
    const OnHeldUp on_held_up_;
    std::vector<std::shared_ptr<Heartbeat>> heartbeats_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace velmora
