#include "io/shutdown.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::run_to_end;
using velmora::testing::TempDir;

class QuitFile : public ::testing::Test {
protected:
    asio::io_context ctx;
    asio::thread_pool blocking{1};
    TempDir dir;

    bool take(const std::filesystem::path& path) {
        return run_to_end(ctx, take_quit_file(blocking.get_executor(), path));
    }
};

TEST_F(QuitFile, TakeReportsWhatWasThereAndRemovesFiles) {
    const auto file = dir.path() / "quit";
    EXPECT_FALSE(take(file));

    // The temporary stream closes at the end of this statement, so the file is not held open when
    // it is removed.
    std::ofstream(file) << "anything";
    EXPECT_TRUE(take(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(take(file));

    // A directory cannot be removed as a file: it still counts as a quit file, and stays.
    std::filesystem::create_directory(file);
    EXPECT_TRUE(take(file));
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(QuitFile, WatcherCancelsTheTokenWhenTheFileAppears) {
    // The watcher is given no path, so it finds the test's file only through the working
    // directory.
    const velmora::testing::WorkingDirectory cwd(dir.path());
    const CancellationToken token(ctx.get_executor());
    bool ended = false;
    asio::co_spawn(ctx, quit_file_loop(blocking.get_executor(), token), [&](std::exception_ptr) { ended = true; });
    // The file has to come from another thread, because run_for keeps this one busy.
    std::thread creator([&] {
        std::this_thread::sleep_for(300ms);
        std::ofstream(dir.path() / "quit");
    });
    // Returns early once the watcher has ended and no work is left, so 10 s is only a ceiling.
    ctx.run_for(10s);
    creator.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(token.cancelled());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quit"));
}

TEST_F(QuitFile, WatcherEndsWhenCancelledElsewhereAndLeavesLaterFiles) {
    const velmora::testing::WorkingDirectory cwd(dir.path());
    const CancellationToken token(ctx.get_executor());
    bool ended = false;
    asio::co_spawn(ctx, quit_file_loop(blocking.get_executor(), token), [&](std::exception_ptr) { ended = true; });
    ctx.run_for(200ms);
    token.cancel();
    ctx.run_for(5s);
    EXPECT_TRUE(ended);
    std::ofstream(dir.path() / "quit");
    ctx.restart();
    ctx.run_for(1500ms);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "quit"));
}

// Runs the context until the check holds or a generous deadline passes; whether it holds.
bool run_until(asio::io_context& ctx, const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + velmora::testing::safety_net;
    while (!check() && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(100ms);
    return check();
}

// A stop request raised on a thread of its own, as a service's stop control does on Windows
// (the C runtime knows SIGTERM there only from raise()): it cancels the token, and a later one
// is taken too, rather than ending this test program by the signal's default action.
TEST(StopSignals, ARaiseFromAnotherThreadCancelsTheTokenAndLaterOnesAreTaken) {
#ifdef _WIN32
    const std::vector<int> stop_requests = {SIGTERM};
#else
    const std::vector<int> stop_requests = {SIGTERM, SIGHUP};
#endif
    for (const int stop : stop_requests) {
        SCOPED_TRACE(std::string(stop_signal_name(stop)));
        asio::io_context ctx;
        const CancellationToken token(ctx.get_executor());
        bool ended = false;
        asio::co_spawn(ctx, wait_signals(token), [&](std::exception_ptr) { ended = true; });
        ctx.poll();  // up to the watcher's first wait: it has registered for the signals
        std::thread([stop] { std::raise(stop); }).join();
        ASSERT_TRUE(run_until(ctx, [&] { return token.cancelled(); }));
        for (int later = 0; later < 2; ++later) {
            std::thread([stop] { std::raise(stop); }).join();
            ctx.poll();
        }
        EXPECT_FALSE(ended);
    }
}

#ifndef _WIN32

// Once the watcher's signal set is gone SIGINT has its default action again, which would end
// this test program at the later raise().
TEST(CtrlC, EveryInterruptIsTakenWhileTheWatcherIsKept) {
    for (const bool cancelled_elsewhere : {false, true}) {
        SCOPED_TRACE(cancelled_elsewhere ? "token cancelled by the quit file" : "token cancelled by Ctrl-C");
        asio::io_context ctx;
        const CancellationToken token(ctx.get_executor());
        bool ended = false;
        asio::co_spawn(ctx, wait_signals(token), [&](std::exception_ptr) { ended = true; });
        ctx.poll();  // up to the watcher's first wait: it has registered for SIGINT
        if (cancelled_elsewhere) {
            token.cancel();
        } else {
            std::raise(SIGINT);
        }
        ASSERT_TRUE(run_until(ctx, [&] { return token.cancelled(); }));
        for (int later = 0; later < 2; ++later) {
            std::raise(SIGINT);
            ctx.poll();
        }
        EXPECT_FALSE(ended);
    }
}
#endif

}  // namespace
}  // namespace velmora
