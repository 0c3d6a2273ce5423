// A watchdog over the event loops. A loop that stops running handlers (a deadlock, a
// blocking call in a handler) looks healthy from outside: its threads exist, its sockets are
// open. So every watched loop stamps a heartbeat from a timer handler of its own, and a plain
// thread, on no loop, checks the stamps.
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
    // How often each loop stamps its heartbeat.
    std::chrono::milliseconds stamp_every{5'000};
    // A loop whose last stamp is older than this has stalled.
    std::chrono::milliseconds limit{60'000};
    // How often the watcher reports that every loop is alive.
    std::chrono::milliseconds alive_every{20'000};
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

    Watchdog(std::vector<WatchedLoop> loops, WatchdogTimings timings, OnStall on_stall, OnAlive on_alive = {});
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
    void check(std::chrono::steady_clock::time_point now,
               std::optional<std::chrono::steady_clock::time_point>& last_alive);

    const WatchdogTimings timings_;
    const OnStall on_stall_;
    const OnAlive on_alive_;
    std::vector<std::shared_ptr<Heartbeat>> heartbeats_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stalled_ = false;
    std::thread watcher_;
};

}  // namespace velmora
