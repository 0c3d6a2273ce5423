#include "io/panel_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logging.hpp"
#include "loopback_server.hpp"
#include "platform/text.hpp"
#include "running_task.hpp"
#include "sender_standin.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::RunningTask;
using velmora::testing::SenderCall;
using velmora::testing::wait_until;

constexpr PanelTimings quick{.page_interval = 20ms};
constexpr auto endless = std::chrono::hours(1);

const PanelPage no_data = {"NO DATA", "", "", ""};
const PanelPage blank = {"", "", "", ""};

std::vector<CueRow> rows(std::size_t count) {
    std::vector<CueRow> out;
    for (std::size_t i = 1; i <= count; ++i) {
        out.push_back(CueRow{i, "P" + std::to_string(i), static_cast<std::uint32_t>(i - 1), OrderState::Production});
    }
    return out;
}

// The recorded calls, one entry per push: line 1 starts a push, and a failing line ends it
// early, so that a short entry is a push that failed there.
std::vector<std::vector<std::string>> pushes(const std::vector<SenderCall>& calls) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls) {
        if (call.var == "1" || out.empty()) out.emplace_back();
        out.back().push_back(call.text);
    }
    return out;
}

std::vector<std::string> lines(const PanelPage& page) { return {page.begin(), page.end()}; }

class PanelLoop : public velmora::testing::SenderStandin {
protected:
    void feed(std::vector<CueRow> queue) {
        auto guard = snapshot->write();
        guard->rows = std::move(queue);
        guard->data_ok = true;
    }

    Snapshot copy() const { return *snapshot->read(); }

    SnapshotHandle snapshot = std::make_shared<SharedSnapshot>();
};

// The loop as the program starts it, pushing to the stand-in.
std::function<awaitable<void>(CancellationToken)> panel_on(SnapshotHandle snapshot, PanelTimings timings) {
    return [snapshot = std::move(snapshot), timings](CancellationToken token) {
        Config config;
        config.zentavo = VELMORA_SENDER_STANDIN;
        config.panel_host = "panel:100";
        return panel_loop(config, snapshot, std::move(token), timings);
    };
}

TEST_F(PanelLoop, StepsThroughThePagesOnePerCycle) {
    feed(rows(9));
    RunningTask loop(panel_on(snapshot, quick));
    ASSERT_TRUE(wait_until([&] { return calls().size() >= 16; }));
    ASSERT_TRUE(loop.cancel_and_wait());

    const auto pushed = pushes(calls());
    const std::vector<std::vector<std::string>> first_four = {
        {"1 P1", "2 P2 1m", "3 P3 2m", "4 P4 3m"},
        {"5 P5 4m", "6 P6 5m", "7 P7 6m", "8 P8 7m"},
        {"9 P9 8m", "", "", ""},
        {"1 P1", "2 P2 1m", "3 P3 2m", "4 P4 3m"},
    };
    EXPECT_EQ(std::vector(pushed.begin(), pushed.begin() + 4), first_four);
    EXPECT_EQ(pushed.back(), lines(blank));
    for (const auto& call : calls()) EXPECT_EQ(call.host, "panel:100");
    EXPECT_TRUE(copy().panel_ok);
}

// The messages of velmora's lines in the log file.
std::vector<std::string> logged(const std::filesystem::path& path) {
    static const std::regex event(R"(^\S+ \S+ +(?:ERROR|WARN|INFO) velmora: (.*)$)");
    std::vector<std::string> out;
    std::istringstream in(velmora::testing::read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, event)) out.push_back(match[1].str());
    }
    return out;
}

TEST_F(PanelLoop, AFailedPushIsRecordedAndTheRotationMovesOn) {
    velmora::testing::TempDir dir;
    const auto log_path = dir.path() / "velmora.log";
    auto log_guard = log_init(platform::path_to_utf8(log_path));
    ASSERT_TRUE(log_guard.ok()) << log_guard.error().full_text();

    control("fail_var=2\nexit_code=1\nstderr=panel down\n");
    feed(rows(9));
    RunningTask loop(panel_on(snapshot, quick));
    ASSERT_TRUE(wait_until([&] { return calls().size() >= 4; }));  // two pushes, each to line 2
    const Snapshot failed = copy();
    EXPECT_FALSE(failed.panel_ok);
    EXPECT_EQ(failed.panel_error, "zentavo line 2 (var 2) failed: exit code: 1: panel down");
    EXPECT_FALSE(failed.panel_lines) << "no page was pushed whole";
    const auto pushed = pushes(calls());
    EXPECT_EQ(pushed[0], (std::vector<std::string>{"1 P1", "2 P2 1m"}));
    EXPECT_EQ(pushed[1], (std::vector<std::string>{"5 P5 4m", "6 P6 5m"}));

    const auto panel_ok = [&] {
        const Snapshot s = copy();
        return s.panel_ok && !s.panel_error;
    };
    control("");
    ASSERT_TRUE(wait_until(panel_ok));
    const std::optional<PanelPage> shown = copy().panel_lines;
    // The same failure again after a success, then a success.
    control("fail_var=2\nexit_code=1\nstderr=panel down\n");
    ASSERT_TRUE(wait_until([&] { return !copy().panel_ok; }));
    control("");
    ASSERT_TRUE(wait_until(panel_ok));
    ASSERT_TRUE(loop.cancel_and_wait());
    ASSERT_TRUE(shown);
    const auto pushed_whole = pushes(calls());
    EXPECT_NE(std::find(pushed_whole.begin(), pushed_whole.end(), lines(*shown)), pushed_whole.end())
        << "a page that went out whole";

    // Each run of the same failure is one line, then its count (if it repeated) once a push
    // worked again; after a success the same failure is a first line again.
    log_guard->reset();
    const std::string failure = "panel push failed: zentavo line 2 (var 2) failed: exit code: 1: panel down";
    const std::regex count(std::regex_replace(failure, std::regex(R"([()])"), R"(\$&)") +
                           R"( \(repeated \d+ times? since \d\d:\d\d:\d\d\))");
    std::vector<std::string> about_pushes;
    for (const auto& message : logged(log_path)) {
        if (message.find("push") == std::string::npos) continue;
        about_pushes.push_back(std::regex_match(message, count) ? "count" : message);
    }
    // A count of one repeat is the failure line itself.
    for (std::size_t i : {1u, 3u}) {
        if (i < about_pushes.size() && about_pushes[i] == failure) about_pushes[i] = "count";
    }
    const std::vector<std::string> repeated_then = {failure, "count", failure, "count", "outro page pushed"};
    const std::vector<std::string> once_then = {failure, "count", failure, "outro page pushed"};
    EXPECT_TRUE(about_pushes == repeated_then || about_pushes == once_then) << ::testing::PrintToString(about_pushes);
}

// The first push goes out at once; a cancellation during the wait that follows ends the loop
// without waiting it out, after the blank page.
TEST_F(PanelLoop, CancelledDuringTheWaitItBlanksThePanel) {
    RunningTask loop(panel_on(snapshot, PanelTimings{.page_interval = endless}));
    ASSERT_TRUE(wait_until([&] { return copy().panel_ok; }));  // recorded: the wait has begun
    EXPECT_EQ(copy().panel_lines, no_data);
    ASSERT_TRUE(loop.cancel_and_wait());
    EXPECT_EQ(pushes(calls()), (std::vector{lines(no_data), lines(blank)}));
    EXPECT_EQ(copy().panel_lines, no_data) << "the blank page on the way out is not recorded";
}

// The running sender is given up on and killed, nothing is recorded for it, and the blank
// page still goes out: in full, or as far as a sender within its limit gets.
TEST_F(PanelLoop, CancelledDuringAPushItKillsTheSenderAndStillBlanksThePanel) {
    struct Case {
        std::string name;
        std::string outro_control;
        std::vector<std::vector<std::string>> pushed;
    };
    const std::vector<Case> cases = {
        {"the blank page goes out", "", {{"NO DATA"}, lines(blank)}},
        {"the blank page's sender hangs too", "hang=1\n", {{"NO DATA"}, {""}}},
    };
    // Long enough for a sender to start and record its call even under Wine.
    const PanelTimings timings{.page_interval = endless, .sender_limit = 1s};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "calls.jsonl");
        control("hang=1\n");
        const auto fresh = std::make_shared<SharedSnapshot>();
        RunningTask loop(panel_on(fresh, timings));
        ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));
        control(c.outro_control);
        ASSERT_TRUE(loop.cancel_and_wait());
        const auto sent = calls();
        EXPECT_EQ(pushes(sent), c.pushed);
        const Snapshot after = *fresh->read();
        EXPECT_FALSE(after.panel_ok);
        EXPECT_FALSE(after.panel_error);
#ifndef _WIN32
        for (const auto& call : sent) EXPECT_TRUE(velmora::testing::process_gone(static_cast<pid_t>(call.pid)));
#endif
    }
}

// A cycle that meets a poisoned snapshot lock ends the loop by that fault; the panel is blanked
// on the way out all the same, and the fault is passed on for the program to report.
TEST_F(PanelLoop, AFaultInACycleStillBlanksThePanelAndIsPassedOn) {
    feed(rows(2));
    RunningTask loop(panel_on(snapshot, quick));
    ASSERT_TRUE(wait_until([&] { return calls().size() >= 4; }));
    try {
        const auto guard = snapshot->write();
        throw std::runtime_error("a writer failed with the lock held");
    } catch (const std::runtime_error&) {
    }
    // Nothing cancels the loop meanwhile: a blank page can only come from its way out of the fault.
    ASSERT_TRUE(wait_until([&] {
        const auto pushed = pushes(calls());
        return pushed.back() == lines(blank);
    }));
    EXPECT_THROW(loop.cancel_and_wait(), std::exception);
    const auto pushed = pushes(calls());
    EXPECT_EQ(pushed.front(), (std::vector<std::string>{"1 P1", "2 P2 1m", "", ""}));
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), lines(blank)), 1);
}

}  // namespace
}  // namespace velmora
