/*
 * Builds runtimes for given processor counts and checks which loops they hold, then posts handlers
 * to each loop to see that it runs them.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> loop_names(const Runtime& runtime) {
    std::vector<std::string> names;
    for (const auto& loop : runtime.loops()) names.push_back(loop->name);
    return names;
}

// The web loops number the processors less one, capped at four: 1 gives none, 3 gives two, and 16
// gives four rather than fifteen. Names are compared in order.
TEST(Runtime, OneWebLoopPerFurtherProcessorUpToFour) {
    const struct {
        unsigned processors;
        std::vector<std::string> loops;
    } cases[] = {
        {1, {"blocking pool", "task loop"}},
        {3, {"blocking pool", "task loop", "web loop 1", "web loop 2"}},
        {16, {"blocking pool", "task loop", "web loop 1", "web loop 2", "web loop 3", "web loop 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        const Runtime runtime(c.processors);
        EXPECT_EQ(loop_names(runtime), c.loops);
        // The blocking pool and the task loop are not web executors, hence the 2 taken off.
        EXPECT_EQ(runtime.web_executors().size(), c.loops.size() - 2);
    }
}

// Waits for work posted to the loop; the safety net only keeps a broken loop from hanging the test.
bool runs_work(asio::io_context& loop) {
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(loop, [&ran] { ran.set_value(); });
    return done.wait_for(60s) == std::future_status::ready;
}

TEST(Runtime, EveryLoopRunsWorkAndOutlivesAHandlerThatThrows) {
    auto built = build_runtime(3);
    ASSERT_TRUE(built.ok()) << built.error().full_text();
    Runtime& runtime = **built;
    for (const auto& loop : runtime.loops()) {
        SCOPED_TRACE(loop->name);
        // Posted before the probe in runs_work, which can then succeed only if the loop goes on
        // after the exception.
        asio::post(loop->context, [] { throw std::runtime_error("a handler failed"); });
        EXPECT_TRUE(runs_work(loop->context));
    }
    runtime.stop();
}

}  // namespace
}  // namespace velmora
