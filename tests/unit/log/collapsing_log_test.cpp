/*
 * Replays timed failures and successes through a CollapsingLog and checks which lines reach a real
 * log file. A case is a list of steps; for each step the test sets a hand-driven clock, then
 * either logs the step's text or notes a success. The log is destroyed at the end of a case, and
 * only then does the reader fetch what the file gained and compare it with the expected lines. All
 * cases share one log file and one reader, so each case has to consume its own output before the
 * next one starts.
 */
#include "log/collapsing_log.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_filter.hpp"
#include "platform/text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::read_file;
using velmora::testing::TempDir;

// The clock stands still between steps: each step sets it.
struct StepClock {
    std::chrono::seconds at{0};

    // Both clocks of the instant move by the same amount, so a step at 2 s is 2 s on in steady
    // time and reads 02:10:02 in the text.
    LogInstant now() const {
        // 02:10:00 UTC, the offset zero, so that the times in the texts read as written here.
        const auto start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 2h + 10min;
        return LogInstant{std::chrono::steady_clock::time_point{} + at, to_local_date_time(start + at, 0)};
    }
};

// Times count from the start of the case, not from the step before, so they should rise along the
// list.
struct Step {
    int at_s;
    std::optional<Level> level;  // none: a success that logs nothing
    std::string text;
};

Step warn(int at_s, std::string text) { return {at_s, Level::Warn, std::move(text)}; }
Step success(int at_s) { return {at_s, std::nullopt, ""}; }

// The same failure every 2 s over the given span, from the given second on.
std::vector<Step> every_two_seconds(int from_s, int to_s, const std::string& text) {
    std::vector<Step> steps;
    // The end is included: 0 to 1500 gives 751 lines, which is one first line and 750 repeats.
    for (int at = from_s; at <= to_s; at += 2) steps.push_back(warn(at, text));
    return steps;
}

// A connection every 4 s that is dropped 2 s later, as with a manager that takes each one
// and closes it.
std::vector<Step> taking_turns(int from_s, int to_s, const std::string& first, const std::string& second) {
    std::vector<Step> steps;
    for (int at = from_s; at <= to_s; at += 4) {
        steps.push_back({at, Level::Info, first});
        // The second text is left out when it would fall past the end: for 0 to 1500 the first
        // text comes 376 times, the last at 1500, and the second 375 times, the last at 1498.
        if (at + 2 <= to_s) steps.push_back(warn(at + 2, second));
    }
    return steps;
}

std::vector<Step> then(std::vector<Step> steps, std::vector<Step> more) {
    // The added steps keep their own times; nothing is shifted to follow on from the first list.
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// What the log file got since the last call: level and message of each line.
class LogReader {
public:
    explicit LogReader(fs::path path) : path_(std::move(path)) {}

    std::vector<std::string> new_lines() {
        // Waits for the lines to be in the file before it is read. EXPECT is used because ASSERT
        // cannot stand in a function that returns a value.
        EXPECT_TRUE(log_flush(std::chrono::milliseconds(30s)));
        const std::string text = read_file(path_);
        // Skips what earlier calls returned. This relies on the file only growing: substr throws
        // if the offset lies past the end.
        std::istringstream in(text.substr(consumed_));
        consumed_ = text.size();
        static const std::regex event(
            R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} +(ERROR|WARN|INFO) velmora: (.*)$)");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            // The time stamp is dropped from the result. A line of another shape or level is kept
            // as stray, so that unexpected output makes the comparison fail instead of vanishing.
            if (std::regex_match(line, match, event)) lines.push_back(match[1].str() + " " + match[2].str());
            else lines.push_back("stray: " + line);
        }
        return lines;
    }

private:
    fs::path path_;
    std::size_t consumed_ = 0;
};

TEST(CollapsingLog, WritesTheFirstLineAndCountsIdenticalRepeats) {
    if (std::getenv(log_filter_variable) != nullptr) GTEST_SKIP() << log_filter_variable << " is set";
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    // Declared after the folder, so the guard is destroyed before it.
    auto guard = log_init(platform::path_to_utf8(path));
    ASSERT_TRUE(guard.ok()) << guard.error().full_text();
    LogReader reader(path);

    const std::string down = "manager stream connect failed: connection refused";
    const std::string connected = "connected to manager stream http://127.0.0.1:7779/stream";
    const std::string dropped = "manager stream dropped, reconnecting: stream ended";
    struct Case {
        const char* name;
        std::vector<Step> steps;  // then the log is destroyed, as a loop's frame is
        std::vector<std::string> expected;
    };
    // The counts follow from the times. With a failure every 2 s, the repeats from 2 to 600 s make
    // 300; the one at 602 s comes ten minutes after the first of them, so that count is written
    // and a new one starts at 02:20:02. The next 300 end at 1200 s, and 150 remain up to 1500 s. A
    // single held-back repeat is expected as the plain line, without a count.
    const Case cases[] = {
        {"another text gives the count first",
         {warn(0, "A"), warn(2, "A"), warn(4, "A"), warn(6, "A"), warn(8, "B")},
         {"WARN A", "WARN A (repeated 3 times since 02:10:02)", "WARN B"}},
        {"a count every ten minutes while the repeats go on, the rest at the success",
         then(every_two_seconds(0, 1500, down), {success(1502)}),
         {"WARN " + down, "WARN " + down + " (repeated 300 times since 02:10:02)",
          "WARN " + down + " (repeated 300 times since 02:20:02)",
          "WARN " + down + " (repeated 150 times since 02:30:02)"}},
        {"a success ends the run: the next failure is a first line",
         {warn(0, "A"), warn(2, "A"), success(4), warn(6, "A"), success(8), success(10)},
         {"WARN A", "WARN A", "WARN A"}},
        {"a lone repeat after a long quiet is written itself",
         {warn(0, "A"), warn(700, "A"), warn(702, "A"), warn(704, "B")},
         {"WARN A", "WARN A", "WARN A", "WARN B"}},
        {"the same text at another level is another line",
         {warn(0, "A"), {2, Level::Error, "A"}, {4, Level::Info, "A"}, {6, Level::Info, "A"}},
         {"WARN A", "ERROR A", "INFO A", "INFO A"}},
        {"the end of the place gives the count",
         {warn(0, "A"), warn(2, "A"), warn(4, "A")},
         {"WARN A", "WARN A (repeated 2 times since 02:10:02)"}},
        {"a new text gives the counts first and joins the run",
         {warn(0, "A"), warn(2, "A"), warn(4, "B"), warn(6, "A"), warn(8, "C"), success(10)},
         {"WARN A", "WARN A", "WARN B", "WARN A", "WARN C"}},
        {"lines that take turns are counted each, every ten minutes",
         then(taking_turns(0, 1500, connected, dropped), {success(1502)}),
         {"INFO " + connected, "WARN " + dropped, "INFO " + connected + " (repeated 150 times since 02:10:04)",
          "WARN " + dropped + " (repeated 150 times since 02:10:06)",
          "INFO " + connected + " (repeated 150 times since 02:20:04)",
          "WARN " + dropped + " (repeated 150 times since 02:20:06)",
          "INFO " + connected + " (repeated 75 times since 02:30:04)",
          "WARN " + dropped + " (repeated 74 times since 02:30:06)"}},
        {"a fifth text pushes the oldest out of the run",
         {warn(0, "A"), warn(2, "B"), warn(4, "C"), warn(6, "D"), warn(8, "E"), warn(10, "A"), warn(12, "E")},
         {"WARN A", "WARN B", "WARN C", "WARN D", "WARN E", "WARN A", "WARN E"}},
        {"a line that comes back between lines of another text each time is written each time",
         {{0, Level::Info, connected},
          warn(2, dropped + " 1"),
          {4, Level::Info, connected},
          warn(6, dropped + " 2"),
          {8, Level::Info, connected},
          warn(10, dropped + " 3"),
          {12, Level::Info, connected},
          warn(14, dropped + " 4"),
          {16, Level::Info, connected},
          warn(18, dropped + " 5"),
          success(20)},
         {"INFO " + connected, "WARN " + dropped + " 1", "INFO " + connected, "WARN " + dropped + " 2",
          "INFO " + connected, "WARN " + dropped + " 3", "INFO " + connected, "WARN " + dropped + " 4",
          "INFO " + connected, "WARN " + dropped + " 5"}},
    };
    for (const auto& c : cases) {
        {
            StepClock clock;
            // The clock is captured by reference, so it must outlive the log; being declared
            // first, it is destroyed last.
            CollapsingLog log(repeat_report_interval, [&clock] { return clock.now(); });
            for (const auto& step : c.steps) {
                clock.at = std::chrono::seconds(step.at_s);
                if (step.level) log.log(*step.level, step.text);
                else log.note_success();
            }
            // The log is destroyed 2 s after the last step, at the closing brace below, which
            // brings out the repeats still held back.
            clock.at += 2s;
        }
        // Has to stay outside the inner block, or the lines written by the destruction would be
        // counted to the next case.
        EXPECT_EQ(reader.new_lines(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velmora
