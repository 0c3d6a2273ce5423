#include "io/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace velmora {

using Clock = std::chrono::steady_clock;

// Shared by the Watchdog and the timer handler that re-arms it on its loop: the handler may
// still be queued when the Watchdog is gone, so it holds the heartbeat, never the Watchdog.
// The timer is touched only on its loop's thread, once armed.
struct Watchdog::Heartbeat {
    Heartbeat(WatchedLoop loop) : name(std::move(loop.name)), timer(loop.executor) {}

    const std::string name;
    asio::steady_timer timer;
    std::atomic<Clock::rep> last_stamp{0};
    std::atomic<bool> stopping{false};

    void stamp() { last_stamp.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point stamped() const {
        return Clock::time_point(Clock::duration(last_stamp.load(std::memory_order_relaxed)));
    }

    static void arm(std::shared_ptr<Heartbeat> beat, std::chrono::milliseconds every) {
        beat->timer.expires_after(every);
        beat->timer.async_wait([beat, every](const boost::system::error_code&) {
            if (beat->stopping.load()) return;
            beat->stamp();
            arm(beat, every);
        });
    }
};

Watchdog::Watchdog(std::vector<WatchedLoop> loops, WatchdogTimings timings, OnStall on_stall, OnAlive on_alive)
    : timings_(timings), on_stall_(std::move(on_stall)), on_alive_(std::move(on_alive)) {
    for (auto& loop : loops) heartbeats_.push_back(std::make_shared<Heartbeat>(std::move(loop)));
}

Watchdog::~Watchdog() { stop(); }

Status Watchdog::start() {
    for (const auto& beat : heartbeats_) {
        beat->stamp();
        // Armed on the loop's own thread: the timer is not safe to share between threads.
        asio::post(beat->timer.get_executor(), [beat, every = timings_.stamp_every] { Heartbeat::arm(beat, every); });
    }
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
        stop();
        return Error::from_code(error.code()).context("cannot start the watchdog thread");
    }
    return {};
}

void Watchdog::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (const auto& beat : heartbeats_) beat->stopping.store(true);
    if (watcher_.joinable()) watcher_.join();
}

void Watchdog::watch() {
    // Often enough that a stall is seen within one stamp interval of the limit, and that the
    // alive reports keep their pace.
    const auto tick = std::min(timings_.stamp_every, timings_.alive_every);
    std::optional<Clock::time_point> last_alive;
    std::unique_lock lock(mutex_);
    while (!stopping_ && !stalled_) {
        if (wake_.wait_for(lock, tick, [this] { return stopping_; })) break;
        lock.unlock();
        check(Clock::now(), last_alive);
        lock.lock();
    }
}

void Watchdog::check(Clock::time_point now, std::optional<Clock::time_point>& last_alive) {
    for (const auto& beat : heartbeats_) {
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - beat->stamped());
        if (silence > timings_.limit) {
            {
                std::lock_guard lock(mutex_);
                stalled_ = true;
            }
            on_stall_(beat->name, silence);
            return;
        }
    }
    if (on_alive_ && (!last_alive || now - *last_alive >= timings_.alive_every)) {
        last_alive = now;
        on_alive_();
    }
}

}  // namespace velmora
