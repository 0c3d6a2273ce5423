#include "io/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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

StallJudge::StallJudge(std::size_t loops, WatchdogTimings timings, Clock::time_point start)
    : timings_(timings), fresh_from_(loops, start) {}

Clock::time_point StallJudge::watched_since(std::size_t loop, Clock::time_point stamp) const {
    return std::max(stamp, fresh_from_[loop]);
}

StallJudge::Verdict StallJudge::look(Clock::time_point due, Clock::time_point now,
                                     const std::vector<Clock::time_point>& stamps) {
    Verdict verdict;
    const auto lateness = std::chrono::duration_cast<std::chrono::milliseconds>(now - due);
    if (lateness > tolerated_lateness()) {
        // The watcher's own silence: every loop's silence includes it, and none of it was watched.
        verdict.held_up = lateness;
        std::fill(fresh_from_.begin(), fresh_from_.end(), now);
    }
    for (std::size_t i = 0; i < fresh_from_.size() && i < stamps.size(); ++i) {
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - watched_since(i, stamps[i]));
        if (silence > timings_.limit) {
            verdict.stalled = i;
            verdict.silence = silence;
            return verdict;
        }
    }
    if (!last_alive_ || now - *last_alive_ >= timings_.alive_every) {
        last_alive_ = now;
        verdict.report_alive = true;
    }
    return verdict;
}

Clock::time_point StallJudge::next_look(Clock::time_point now, const std::vector<Clock::time_point>& stamps) const {
    // A third of the limit at most, so that a hold-up shorter than the tolerated lateness, which
    // passes for watched silence, still leaves a healthy loop well within the limit.
    Clock::time_point next = now + std::min(timings_.alive_every, timings_.limit / 3);
    if (last_alive_) next = std::min(next, *last_alive_ + timings_.alive_every);
    for (std::size_t i = 0; i < fresh_from_.size() && i < stamps.size(); ++i) {
        next = std::min(next, watched_since(i, stamps[i]) + timings_.limit + std::chrono::milliseconds(1));
    }
    return std::max(next, now);
}

Watchdog::Watchdog(std::vector<WatchedLoop> loops, WatchdogTimings timings, OnStall on_stall, OnAlive on_alive,
                   OnHeldUp on_held_up)
    : timings_(timings),
      on_stall_(std::move(on_stall)),
      on_alive_(std::move(on_alive)),
      on_held_up_(std::move(on_held_up)) {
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

std::vector<Clock::time_point> Watchdog::stamps() const {
    std::vector<Clock::time_point> stamps;
    stamps.reserve(heartbeats_.size());
    for (const auto& beat : heartbeats_) stamps.push_back(beat->stamped());
    return stamps;
}

void Watchdog::watch() {
    const auto start = Clock::now();
    StallJudge judge(heartbeats_.size(), timings_, start);
    auto due = judge.next_look(start, stamps());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
        lock.unlock();
        const auto now = Clock::now();
        const auto stamped = stamps();
        const auto verdict = judge.look(due, now, stamped);
        if (verdict.held_up && on_held_up_) on_held_up_(*verdict.held_up);
        if (verdict.stalled) {
            on_stall_(heartbeats_[*verdict.stalled]->name, verdict.silence);
            return;
        }
        if (verdict.report_alive && on_alive_) on_alive_();
        due = judge.next_look(now, stamped);
        lock.lock();
    }
}

}  // namespace velmora
