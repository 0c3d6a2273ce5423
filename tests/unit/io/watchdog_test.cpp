#include "io/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Far beyond anything these tests wait for when they pass.
constexpr auto safety_net = 60s;

// Event loops of one thread each, as the runtime has them.
class Loops {
public:
    explicit Loops(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
    }
    ~Loops() {
        release_.set_value();
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        for (auto& thread : threads_) thread.join();
    }

    std::vector<WatchedLoop> watched() const {
        std::vector<WatchedLoop> loops;
        for (std::size_t i = 0; i < contexts_.size(); ++i) {
            loops.push_back({"loop " + std::to_string(i), contexts_[i]->get_executor()});
        }
        return loops;
    }

    // Makes the loop run a handler that does not return until the Loops go.
    void block(std::size_t index) {
        asio::post(*contexts_[index], [released = released_] { released.wait(); });
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// What the watcher reported, for the test's thread to wait on.
class Reports {
public:
    Watchdog::OnStall on_stall() {
        return [this](const std::string& loop, milliseconds silence) {
            std::lock_guard lock(mutex_);
            stalls_.push_back({loop, silence});
            changed_.notify_all();
        };
    }
    Watchdog::OnAlive on_alive() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++alive_;
            changed_.notify_all();
        };
    }

    struct Stall {
        std::string loop;
        milliseconds silence;
    };

    std::optional<Stall> wait_for_stall() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, safety_net, [this] { return !stalls_.empty(); })) return std::nullopt;
        return stalls_.front();
    }
    bool wait_for_alive(int reports) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, safety_net, [&] { return alive_ >= reports || !stalls_.empty(); }) &&
               stalls_.empty();
    }
    std::vector<Stall> stalls() {
        std::lock_guard lock(mutex_);
        return stalls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Stall> stalls_;
    int alive_ = 0;
};

// A limit long enough that a loop which merely waits for a processor on a busy machine is
// never taken for a stalled one, and stamps far more often than that.
constexpr WatchdogTimings test_timings{.stamp_every = 20ms, .limit = 3s, .alive_every = 50ms};

class WatchdogStall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WatchdogStall, TheBlockedLoopIsNamedOnceItsSilencePassesTheLimit) {
    Loops loops(3);
    Reports reports;
    Watchdog watchdog(loops.watched(), test_timings, reports.on_stall(), reports.on_alive());
    ASSERT_TRUE(watchdog.start());
    ASSERT_TRUE(reports.wait_for_alive(2)) << "healthy loops reported as stalled";

    loops.block(GetParam());
    const auto stall = reports.wait_for_stall();
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->loop, "loop " + std::to_string(GetParam()));
    EXPECT_GT(stall->silence, test_timings.limit);
    watchdog.stop();
    EXPECT_EQ(reports.stalls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachLoop, WatchdogStall, ::testing::Values(0u, 1u, 2u));

TEST(Watchdog, ALoopBlockedBeforeTheStartIsCaughtToo) {
    Loops loops(2);
    loops.block(1);
    Reports reports;
    Watchdog watchdog(loops.watched(), test_timings, reports.on_stall());
    ASSERT_TRUE(watchdog.start());
    const auto stall = reports.wait_for_stall();
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->loop, "loop 1");
}

TEST(Watchdog, LoopsThatRunAreReportedAliveAgainAndAgain) {
    Loops loops(2);
    Reports reports;
    // A limit no healthy loop can reach, whatever the machine's load.
    Watchdog watchdog(loops.watched(), {.stamp_every = 10ms, .limit = 30s, .alive_every = 10ms}, reports.on_stall(),
                      reports.on_alive());
    ASSERT_TRUE(watchdog.start());
    EXPECT_TRUE(reports.wait_for_alive(20));
    watchdog.stop();
    EXPECT_TRUE(reports.stalls().empty());
}

// The heartbeats outlive the watchdog on their loops; they must end there by themselves,
// touching nothing of the watchdog, and leave the loop with no work.
TEST(Watchdog, HeartbeatsEndOnTheirLoopAfterTheWatchdogIsGone) {
    asio::io_context loop(1);
    {
        Reports reports;
        Watchdog watchdog({{"loop", loop.get_executor()}}, test_timings, reports.on_stall());
        ASSERT_TRUE(watchdog.start());
        watchdog.stop();
    }
    loop.run_for(safety_net);
    EXPECT_TRUE(loop.stopped()) << "a heartbeat kept its loop busy after the watchdog was stopped";
}

// A stop while the watcher sleeps must wake it, not wait for its next look.
TEST(Watchdog, StopDoesNotWaitForTheNextLook) {
    Loops loops(1);
    Reports reports;
    Watchdog watchdog(loops.watched(), {.stamp_every = 1h, .limit = 2h, .alive_every = 1h}, reports.on_stall());
    ASSERT_TRUE(watchdog.start());
    auto stopped = std::async(std::launch::async, [&] { watchdog.stop(); });
    EXPECT_EQ(stopped.wait_for(safety_net), std::future_status::ready);
}

// The judgement alone, on times of the test's choosing: t(s) is s seconds after the start.
using Clock = std::chrono::steady_clock;
const Clock::time_point t0{};
Clock::time_point t(double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The program's own timings: stamps every 15 s, a limit of 60 s, alive reports every 20 s.
constexpr WatchdogTimings program_timings{};

struct Look {
    double due, now;
    std::vector<double> stamps;
};

struct Seen {
    std::optional<std::size_t> stalled;
    std::optional<milliseconds> held_up;
    bool alive;
};

std::vector<Seen> judge(const std::vector<Look>& looks, std::size_t loops = 2) {
    StallJudge judgement(loops, program_timings, t0);
    std::vector<Seen> seen;
    for (const auto& look : looks) {
        std::vector<Clock::time_point> stamps;
        for (const double stamp : look.stamps) stamps.push_back(t(stamp));
        const auto verdict = judgement.look(t(look.due), t(look.now), stamps);
        seen.push_back({verdict.stalled, verdict.held_up, verdict.report_alive});
    }
    return seen;
}

bool operator==(const Seen& a, const Seen& b) {
    return a.stalled == b.stalled && a.held_up == b.held_up && a.alive == b.alive;
}

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << "{stalled " << (seen.stalled ? std::to_string(*seen.stalled) : "-") << ", held up "
        << (seen.held_up ? std::to_string(seen.held_up->count()) + "ms" : "-") << ", alive " << seen.alive << "}";
    return out;
}

constexpr Seen healthy{std::nullopt, std::nullopt, false};
constexpr Seen alive{std::nullopt, std::nullopt, true};

TEST(StallJudge, JudgesOnlyTheSilenceItWatched) {
    struct Case {
        std::string name;
        std::vector<Look> looks;
        std::vector<Seen> seen;
    };
    const std::vector<Case> cases = {
        {"stamping loops: alive at the first look, then every 20 s",
         {{20, 20, {15, 15}}, {30, 30, {30, 30}}, {40, 40, {30, 30}}, {60, 60, {60, 45}}},
         {alive, healthy, alive, alive}},
        {"loop 1 stops stamping: named once its silence passes 60 s",
         {{20, 20, {15, 15}}, {40, 40, {30, 15}}, {75, 75, {75, 15}}, {76, 76, {75, 15}}},
         {alive, alive, alive, {1, std::nullopt, false}}},
        {"the whole process stopped for 70 s: the watcher woke 70 s late, no loop is judged by it",
         {{20, 20, {15, 15}}, {40, 110, {15, 15}}, {130, 130, {110, 110}}},
         {alive, {std::nullopt, 70s, true}, alive}},
        {"a loop that stalls for good after a pause is still named, 60 s into its fresh interval",
         {{20, 20, {15, 15}}, {40, 110, {15, 15}}, {150, 150, {150, 15}}, {171, 171, {165, 15}}},
         {alive, {std::nullopt, 70s, true}, alive, {1, std::nullopt, false}}},
        {"a wake-up within the tolerated lateness (10 s) is judged as it is",
         {{20, 20, {15, 15}}, {70, 79, {75, 15}}},
         {alive, {1, std::nullopt, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge(c.looks), c.seen);
    }
}

TEST(StallJudge, LooksNextWhenASilenceCouldFirstPassTheLimitAndNeverMuchLater) {
    // Alive reports so rare that only the stamps and the cap decide.
    StallJudge judgement(2, {.stamp_every = 15s, .limit = 60s, .alive_every = 1h}, t0);
    EXPECT_EQ(judgement.next_look(t0, {t0, t0}), t(20)) << "a third of the limit at most";
    (void)judgement.look(t(20), t(20), {t(15), t(15)});
    EXPECT_EQ(judgement.next_look(t(20), {t(15), t(15)}), t(40));
    // Loop 0 last stamped at 5 s: its silence passes the limit just after 65 s.
    (void)judgement.look(t(50), t(50), {t(5), t(45)});
    EXPECT_EQ(judgement.next_look(t(50), {t(5), t(45)}), t(65) + 1ms);
    // Held up: the next look counts from the fresh interval, not from the old stamps.
    (void)judgement.look(t(65), t(200), {t(5), t(45)});
    EXPECT_EQ(judgement.next_look(t(200), {t(5), t(45)}), t(220));
}

}  // namespace
}  // namespace velmora
