#include "io/shutdown.hpp"

#include <csignal>
#include <system_error>

#include <boost/asio/signal_set.hpp>

#include "log/logging.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmora {

awaitable<bool> take_quit_file(Executor blocking, std::filesystem::path path) {
    struct Removal {
        platform::RemoveOutcome outcome;
        std::error_code error;
    };
    // The removal runs on the blocking executor, so a slow file system does not hold up the
    // caller's. The lambda may refer to path because this coroutine's frame outlives the awaited
    // call.
    const Removal removal = co_await asio::co_spawn(
        blocking,
        [&path]() -> awaitable<Removal> {
            Removal r{};
            r.outcome = platform::remove_file(path, r.error);
            co_return r;
        },
        asio::use_awaitable);
    switch (removal.outcome) {
    case platform::RemoveOutcome::Removed: co_return true;
    case platform::RemoveOutcome::NotFound: co_return false;
    case platform::RemoveOutcome::Failed: break;
    }
    log_error("cannot remove quit file {}: {}", platform::path_to_utf8(path), removal.error.message());
    // The request still counts: with false, quit_file_loop would log the same error at every poll
    // and never stop.
    co_return true;
}

awaitable<void> quit_file_loop(Executor blocking, CancellationToken token,
                               std::chrono::steady_clock::duration poll_interval) {
    const auto path = platform::path_from_utf8(quit_file_path);
    for (;;) {
        if (co_await take_quit_file(blocking, path)) {
            log_info("quit file found, triggering shutdown");
            token.cancel();
            break;
        }
        if (co_await sleep_unless_cancelled(token, poll_interval)) break;
    }
    log_info("quit file watcher stopped");
}

namespace {

// The signals that stop velmora in order: Ctrl-C, and the stop requests of a host (kill, a
// service or container manager, a system that shuts down without one) and of a closed
// terminal. On Windows the C runtime knows SIGTERM only from raise(), which is how a stop
// request from outside reaches this watcher there.
#ifdef _WIN32
constexpr int stop_signals[] = {SIGINT, SIGTERM};
#else
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

}  // namespace

std::string_view stop_signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
#ifndef _WIN32
    case SIGHUP: return "SIGHUP";
#endif
    default: return "a stop signal";
    }
}

awaitable<void> wait_signals(CancellationToken token) {
    asio::signal_set signals(co_await asio::this_coro::executor);
    bool watching = false;
    for (const int signal_number : stop_signals) {
        boost::system::error_code ec;
        signals.add(signal_number, ec);
        watching = watching || !ec;
    }
    if (!watching) {
        // Without the notification only the quit file can stop the program.
        co_await token.wait();
        co_return;
    }
    // The set stays until the runtime drops this task: once it is gone each signal has its
    // default action again, and a second one during a slow closing page would end the process
    // half way through it.
    for (;;) {
        const auto [error, signal_number] = co_await signals.async_wait(as_result);
        if (error) co_return;
        const std::string_view name = stop_signal_name(signal_number);
        if (token.cancelled()) {
            log_info("{} received, already shutting down", name);
            continue;
        }
        log_info("{} received, triggering shutdown", name);
        token.cancel();
    }
}

}  // namespace velmora
