#include "app/app.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/supervision.hpp"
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

// The worker threads and the blocking pool. The blocking loop is declared first so that it
// outlives the coroutine frames the other loops destroy when they go; the web mirror's loops
// go before the tasks' one, whose token their connections hold.
//
// One worker thread runs the tasks; each further processor, up to max_web_loops, gets a
// thread with a loop of its own for the web mirror's connections. A connection then stays on
// one thread: with every thread on one shared loop, requests contended for its queue and
// woke each other, which held the page at a fraction of what the processors can serve.
// Four such loops serve more requests than a load generator on the same machine can make
// (docs/performance.md); more only added threads that took processor time from each other.
//
// Every thread is started by start_threads(), in one step that can fail as a whole. The
// blocking threads are plain threads on a loop of their own rather than an asio::thread_pool:
// when one of a pool's threads cannot be created, its constructor joins the others there, and
// they wait for work forever.
constexpr unsigned max_web_loops = 4;
constexpr unsigned blocking_threads = 2;

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

class Runtime {
public:
    explicit Runtime(unsigned processors) {
        const unsigned loops = std::min(processors - 1, max_web_loops);
        for (unsigned i = 0; i < loops; ++i) web_.push_back(std::make_unique<asio::io_context>(1));
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    // Throws when the system refuses a thread; the ones started so far run until stop().
    void start_threads() {
        threads_.reserve(blocking_threads + 1 + web_.size());
        blocking_work_.emplace(asio::make_work_guard(blocking_));
        work_.emplace_back(asio::make_work_guard(tasks_));
        for (const auto& loop : web_) work_.emplace_back(asio::make_work_guard(*loop));
        for (unsigned i = 0; i < blocking_threads; ++i) start_thread(blocking_);
        start_thread(tasks_);
        for (const auto& loop : web_) start_thread(*loop);
        start_resolver_thread();
    }

    // Whatever still runs on the task and web loops (the stream loop, the watchers, an
    // overrunning panel loop) is dropped where it waits; file operations under way on the
    // blocking loop finish first. Idempotent.
    void stop() {
        tasks_.stop();
        for (const auto& loop : web_) loop->stop();
        blocking_work_.reset();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    asio::io_context& tasks() { return tasks_; }
    Executor blocking() { return blocking_.get_executor(); }

    // Empty with one processor: the connections then share the tasks' loop.
    std::vector<Executor> web_executors() const {
        std::vector<Executor> executors;
        for (const auto& loop : web_) executors.push_back(loop->get_executor());
        return executors;
    }

private:
    // Asio starts a loop's name-lookup thread at its first lookup, which would be inside the
    // stream loop, where a refused thread throws through a race of the manager client. A
    // lookup of a numeric address here starts it as part of the runtime instead; its result
    // is of no interest.
    void start_resolver_thread() {
        using Resolver = asio::ip::tcp::resolver;
        Resolver resolver(tasks_);
        resolver.async_resolve("127.0.0.1", "0", Resolver::numeric_host | Resolver::numeric_service,
                               [](const boost::system::error_code&, const Resolver::results_type&) {});
    }

    void start_thread(asio::io_context& loop) {
        threads_.emplace_back([&loop] { run_loop(loop); });
    }

    // An exception that escapes a handler leaves run(), which can be entered again: it is an
    // internal fault of that handler's task, not a reason to end the process.
    static void run_loop(asio::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (...) {
                report_escaped_exception(std::current_exception());
            }
        }
    }

    asio::io_context blocking_;
    asio::io_context tasks_{1};
    std::vector<std::unique_ptr<asio::io_context>> web_;
    std::optional<WorkGuard> blocking_work_;
    std::vector<WorkGuard> work_;
    std::vector<std::thread> threads_;
};

// The system's own text for a failure: what() of boost's system_error appends source
// locations, and bad_alloc's names only the type.
std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code().message();
    } catch (const boost::system::system_error& error) {
        return error.code().message();
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory).message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The loops and every thread, or the reason they could not all be had; threads already
// started are then stopped and joined.
Result<std::unique_ptr<Runtime>> build_runtime(unsigned processors) {
    try {
        auto runtime = std::make_unique<Runtime>(processors);
        runtime->start_threads();
        return runtime;
    } catch (...) {
        return Error(failure_text(std::current_exception()));
    }
}

void spawn_task(Executor executor, awaitable<void> task, std::function<void()> on_end = {}) {
    asio::co_spawn(asio::make_strand(executor), std::move(task),
                   [on_end = std::move(on_end)](std::exception_ptr error) {
                       if (error) report_escaped_exception(error);
                       if (on_end) on_end();
                   });
}

void print_startup_error(const Error& error) {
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
    write_stderr(fmt::format("warning: file logging disabled ({}); using stderr only\n", logging.error().message()));
    auto fallback = log_init(std::nullopt);
    (void)fallback;  // without even the stderr sink the program runs on unlogged
    return std::nullopt;
}

// Everything after the runtime is built: the command line, settings, logging, the tasks and
// the web mirror, serving, and the shutdown sequence. An Error ends start-up (status 1).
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
    if (timings.divisor != 1) log_info("test build: every timing divided by {}", timings.divisor);

    if (co_await take_quit_file(blocking, platform::path_from_utf8(quit_file_path))) {
        log_warn("stale quit file found, removed");
    }

    const Executor executor = co_await asio::this_coro::executor;
    const auto snapshot = std::make_shared<SharedSnapshot>();
    const CancellationToken token(executor);
    const Latch panel_done(executor);

    spawn_task(executor, stream_loop(config, snapshot, token, timings.stream));
    spawn_task(executor, panel_loop(config, snapshot, token, timings.panel), [panel_done] { panel_done.fire(); });
    spawn_task(executor, wait_signals(token));
    spawn_task(executor, quit_file_loop(blocking, token, timings.quit_poll));

    const std::string listen_address = fmt::format("[::]:{}", config.port);
    auto listener = bind_listener(executor, config.port);
    if (!listener) co_return std::move(listener).error().context("cannot listen on " + listen_address);
    log_info("web mirror listening on {}", listen_address);
    supervision.ready();

    co_await serve(std::move(*listener), snapshot, token, timings.web, std::move(web));
    log_info("shutting down");
    supervision.stopping();

    // The done signal fires from the panel loop's completion handler, however it ended.
    const bool panel_finished = co_await panel_done.wait_for(timings.panel_shutdown_wait);
    if (!panel_finished) {
        log_warn("panel loop did not finish within {}, exiting anyway", duration_text(timings.panel_shutdown_wait));
    }
    co_return exit_ok;
}

using MainOutcome = std::promise<std::variant<Result<int>, std::exception_ptr>>;

// Parameters, not lambda captures: the frame must own everything it touches.
awaitable<void> deliver(MainOutcome& outcome, int argc, char** argv, Executor blocking, std::vector<Executor> web,
                        Supervision& supervision, ProgramTimings timings) {
    outcome.set_value(co_await main_body(argc, argv, std::move(blocking), std::move(web), supervision, timings));
}

int run_on(Runtime& runtime, int argc, char** argv) {
    const ProgramTimings timings = program_timings();
    Supervision supervision(runtime.tasks().get_executor(), runtime.web_executors(), timings.watchdog);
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
    if (!streams) write_stderr(fmt::format("warning: {}\n", streams.error().full_text()));

    auto runtime = build_runtime(std::max(1u, std::thread::hardware_concurrency()));
    if (!runtime) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n", runtime.error().message()));
        return exit_fatal;
    }
    try {
        return run_on(**runtime, argc, argv);
    } catch (...) {
        report_escaped_exception(std::current_exception());
        return exit_fatal;
    }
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
