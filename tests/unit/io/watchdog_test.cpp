#include "io/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

}  // namespace
}  // namespace velmora
