#include "app/app.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/runtime.hpp"
#include "app/supervision.hpp"
#include "app/test_faults.hpp"
#include "app/timings.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/model.hpp"
#include "io/cancel.hpp"
#include "io/config_file.hpp"
#include "io/panel_loop.hpp"
#include "io/shutdown.hpp"
#include "io/stream_loop.hpp"
#include "io/web.hpp"
#include "log/logging.hpp"
#include "log/panic.hpp"
#include "platform/console.hpp"
#include "platform/standard_streams.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

// Ends the program when a long-running task ends by an internal fault: a task that is gone
// leaves velmora half alive (a panel frozen on its last page, a process that looks healthy),
// and only an exit lets the service manager start it afresh. The shutdown is the orderly one
// of a trigger; the recorded fault turns its exit status into exit_fatal.
class FaultStop {
public:
    explicit FaultStop(CancellationToken token) : token_(std::move(token)) {}

    void fault(std::string_view task) const {
        if (!state_->faulted.exchange(true)) log_error("the {} ended by an internal fault, shutting down", task);
        token_.cancel();
    }
    bool faulted() const { return state_->faulted.load(); }

private:
    struct State {
        std::atomic<bool> faulted{false};
    };
    CancellationToken token_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The task runs as given: the caller puts the test builds' fault where it belongs.
void spawn_task(Executor executor, std::string_view name, awaitable<void> task, const FaultStop& stop,
                std::function<void()> on_end = {}) {
    asio::co_spawn(asio::make_strand(executor), std::move(task),
                   [name, stop, on_end = std::move(on_end)](std::exception_ptr error) {
                       if (error) {
                           report_escaped_exception(error);
                           stop.fault(name);
                       }
                       if (on_end) on_end();
                   });
}

void spawn_faultable_task(Executor executor, std::string_view name, awaitable<void> task, const FaultStop& stop) {
    spawn_task(std::move(executor), name, with_test_fault(name, std::move(task)), stop);
}

void print_startup_error(const Error& error) {
    // The journal takes each line as an entry: there the failure is one line, an error.
    if (stderr_is_journal()) return write_stderr(stderr_entry(Level::Error, "Error: " + error.full_text()));
    std::string text = fmt::format("Error: {}\n", error.message());
    if (error.chain().size() > 1) {
        text += "\nCaused by:\n";
        for (std::size_t i = 1; i < error.chain().size(); ++i) text += fmt::format("    {}\n", error.chain()[i]);
    }
    write_stderr(text);
}

std::optional<LogGuard> start_logging(const Config& config, const LogRotation& rotation) {
    auto logging = log_init(log_file_for(config.log_path), rotation);
    if (logging) return std::move(*logging);
    write_stderr(stderr_entry(Level::Warn, fmt::format("warning: file logging disabled ({}); using stderr only",
                                                       logging.error().message())));
    auto fallback = log_init(std::nullopt);
    (void)fallback;  // without even the stderr sink the program runs on unlogged
    return std::nullopt;
}

// The tasks and the web mirror, serving, and the shutdown sequence, once logging runs. An
// Error ends start-up (status 1).
awaitable<Result<int>> serve_until_shutdown(const Config& config, Executor blocking, std::vector<Executor> web,
                                            Supervision& supervision, const ProgramTimings& timings) {
    if (co_await take_quit_file(blocking, platform::path_from_utf8(quit_file_path))) {
        log_warn("stale quit file found, removed");
    }

    const Executor executor = co_await asio::this_coro::executor;
    const auto snapshot = std::make_shared<SharedSnapshot>(supervision.status_watch());
    const CancellationToken token(executor);
    const FaultStop stop(token);
    const Latch panel_done(executor);

    spawn_faultable_task(executor, "stream loop", stream_loop(config, snapshot, token, timings.stream), stop);
    // The panel loop's fault goes inside it, where the loop still blanks the panel on its way out.
    const auto panel_fault = [](awaitable<void> cycles) { return with_test_fault("panel loop", std::move(cycles)); };
    spawn_task(executor, "panel loop", panel_loop(config, snapshot, token, timings.panel, panel_fault), stop,
               [panel_done] { panel_done.fire(); });
    supervision.panel({resolve_zentavo(config.zentavo), config.panel_host, timings.panel.sender_limit});
    spawn_faultable_task(executor, "signal watcher", wait_signals(token), stop);
    spawn_faultable_task(executor, "quit file watcher", quit_file_loop(blocking, token, timings.quit_poll), stop);

    const std::string listen_address = fmt::format("[::]:{}", config.port);
    auto listener = bind_listener(executor, config.port);
    if (!listener) co_return std::move(listener).error().context("cannot listen on " + listen_address);
    log_info("web mirror listening on {}", listen_address);
    supervision.ready();

    try {
        co_await with_test_fault("web server",
                                 serve(std::move(*listener), snapshot, token, timings.web, std::move(web)), snapshot);
    } catch (...) {
        report_escaped_exception(std::current_exception());
        stop.fault("web server");
    }
    log_info("shutting down");
    supervision.stopping();

    // The done signal fires from the panel loop's completion handler, however it ended; the
    // loop has blanked the panel on every way out.
    if (!co_await panel_done.wait_for(timings.panel_shutdown_wait)) {
        log_warn("panel loop did not finish within {}, exiting anyway", duration_text(timings.panel_shutdown_wait));
    }
    co_return stop.faulted() ? exit_fatal : exit_ok;
}

// Everything after the runtime is built: the command line, settings and logging, then
// serve_until_shutdown. A failure after logging has started also goes to the log, which is
// where an operator of a windowless program looks.
awaitable<Result<int>> main_body(int argc, char** argv, Executor blocking, std::vector<Executor> web,
                                 Supervision& supervision, ProgramTimings timings) {
    const auto parsed = parse_process_command_line(argc, argv);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) co_return exit->status;
    const Cli& cli = std::get<Cli>(parsed);

    auto loaded = load(cli.config, cli.settings);
    if (!loaded) co_return std::move(loaded).error();
    const Config config = std::move(loaded->config);

    const std::optional<LogGuard> log_guard = start_logging(config, timings.log_rotation);
    install_panic_hook();

    log_info("{}", banner_line);
    log_info("starting velmora v{}", version_text);
    if (loaded->file) {
        log_info("using config from {}", platform::path_to_utf8(*loaded->file));
    } else {
        log_info("no config file found, using CLI flags and defaults");
    }
    log_info("config: {}", to_text(config));
    for (const auto& warning : address_warnings(config)) log_warn("config: {}", warning);
    if (timings.divisor != 1) log_info("test build: every timing divided by {}", timings.divisor);

    auto outcome = co_await serve_until_shutdown(config, std::move(blocking), std::move(web), supervision, timings);
    if (!outcome) log_error("start-up failed: {}", outcome.error().full_text());
    co_return outcome;
}

using MainOutcome = std::promise<std::variant<Result<int>, std::exception_ptr>>;

// Parameters, not lambda captures: the frame must own everything it touches.
awaitable<void> deliver(MainOutcome& outcome, int argc, char** argv, Executor blocking, std::vector<Executor> web,
                        Supervision& supervision, ProgramTimings timings) {
    outcome.set_value(co_await main_body(argc, argv, std::move(blocking), std::move(web), supervision, timings));
}

int run_on(Runtime& runtime, int argc, char** argv) {
    const ProgramTimings timings = program_timings();
    Supervision supervision(runtime, timings.watchdog);
    if (const Status watching = supervision.start(); !watching) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n", watching.error().full_text()));
        return exit_fatal;
    }
    MainOutcome outcome;
    asio::co_spawn(runtime.tasks(),
                   deliver(outcome, argc, argv, runtime.blocking(), runtime.web_executors(), supervision, timings),
                   [&outcome](std::exception_ptr error) {
                       if (error) outcome.set_value(error);
                   });
    auto ended = outcome.get_future().get();
    supervision.stop();
    runtime.stop();

    if (auto* error = std::get_if<std::exception_ptr>(&ended)) {
        report_escaped_exception(*error);
        return exit_fatal;
    }
    auto& result = std::get<Result<int>>(ended);
    if (!result) {
        print_startup_error(result.error());
        return exit_startup_failed;
    }
    return *result;
}

}  // namespace

std::optional<std::string> log_file_for(const std::string& log_path) {
    if (log_path.empty() || log_path == "-") return std::nullopt;
    const auto parent = platform::path_from_utf8(log_path).parent_path();
    if (parent.empty()) return log_path;
    std::error_code error;
    if (!std::filesystem::is_directory(parent, error)) return std::nullopt;
    return log_path;
}

namespace {

int run_service(int argc, char** argv) {
    // First of all, so that no descriptor opened from here on can land on 0 to 2.
    const Status streams = platform::own_standard_streams();
    platform::prepare_console();
    // Before any thread starts, so that each inherits it; the loop threads take the stop signals
    // again.
    platform::defer_interrupts();
    if (!streams) write_stderr(fmt::format("warning: {}\n", streams.error().full_text()));

    auto runtime = build_runtime(std::max(1u, std::thread::hardware_concurrency()));
    if (!runtime) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n", runtime.error().message()));
        return exit_fatal;
    }
    int status = exit_fatal;
    try {
        status = run_on(**runtime, argc, argv);
    } catch (...) {
        report_escaped_exception(std::current_exception());
    }
    // The signal watcher's set goes with the runtime, and with it the handlers: from here on a
    // stop signal must find nothing that ends the process.
    runtime->reset();
    platform::ignore_interrupts();
    return status;
}

// How long the exit waits for the reader of standard error (and a log file's writer).
constexpr auto exit_flush_limit = std::chrono::seconds(2);

}  // namespace

int run(int argc, char** argv) {
    const int status = run_service(argc, argv);
    // What is still queued for standard error (a start-up error's text, the last lines); a
    // reader that does not read costs the exit this long and no more.
    log_flush(exit_flush_limit);
    return status;
}

}  // namespace velmora
