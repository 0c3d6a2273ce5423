#include "app/runtime.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "log/panic.hpp"
#include "platform/console.hpp"

namespace velmora {

namespace {

// Every thread is started by start_threads(), in one step that can fail as a whole. The
// blocking threads are plain threads on a loop of their own rather than an asio::thread_pool:
// when one of a pool's threads cannot be created, its constructor joins the others there, and
// they wait for work forever.
constexpr std::size_t blocking_loop = 0;
constexpr std::size_t task_loop = 1;

// An exception that escapes a handler leaves run(), which can be entered again: the task
// that threw has ended, and its completion handler decides what that means for the process.
void run_loop(asio::io_context& loop) {
    platform::accept_interrupts();
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            report_escaped_exception(std::current_exception());
        }
    }
}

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

}  // namespace

// A loop with one thread is told so, which spares it the locking of a shared queue.
Runtime::Loop::Loop(std::string name_, unsigned threads_)
    : name(std::move(name_)), threads(threads_), context(static_cast<int>(threads_)) {}

Runtime::Runtime(unsigned processors) {
    loops_.push_back(std::make_unique<Loop>("blocking pool", blocking_threads));
    loops_.push_back(std::make_unique<Loop>("task loop", 1));
    const unsigned web_loops = std::min(processors - 1, max_web_loops);
    for (unsigned i = 1; i <= web_loops; ++i)
        loops_.push_back(std::make_unique<Loop>(fmt::format("web loop {}", i), 1));
}

Runtime::~Runtime() {
    stop();
    work_.clear();
    while (!loops_.empty()) loops_.pop_back();
}

void Runtime::start_threads() {
    unsigned count = 0;
    for (const auto& loop : loops_) count += loop->threads;
    threads_.reserve(count);
    blocking_work_.emplace(asio::make_work_guard(loops_[blocking_loop]->context));
    for (std::size_t i = task_loop; i < loops_.size(); ++i)
        work_.emplace_back(asio::make_work_guard(loops_[i]->context));
    for (const auto& loop : loops_) {
        for (unsigned i = 0; i < loop->threads; ++i) {
            threads_.emplace_back([&context = loop->context] { run_loop(context); });
        }
    }
    start_resolver_thread();
}

void Runtime::stop() {
    for (std::size_t i = task_loop; i < loops_.size(); ++i) loops_[i]->context.stop();
    blocking_work_.reset();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

asio::io_context& Runtime::tasks() { return loops_[task_loop]->context; }

Executor Runtime::blocking() { return loops_[blocking_loop]->context.get_executor(); }

std::vector<Runtime::Loop*> Runtime::event_loops() {
    std::vector<Loop*> loops;
    for (std::size_t i = task_loop; i < loops_.size(); ++i) loops.push_back(loops_[i].get());
    return loops;
}

std::vector<Executor> Runtime::web_executors() const {
    std::vector<Executor> executors;
    for (std::size_t i = task_loop + 1; i < loops_.size(); ++i) executors.push_back(loops_[i]->context.get_executor());
    return executors;
}

// Asio starts a loop's name-lookup thread at its first lookup, which would be inside the
// stream loop, where a refused thread throws through a race of the manager client. A lookup
// of a numeric address here starts it as part of the runtime instead; its result is of no
// interest.
void Runtime::start_resolver_thread() {
    using Resolver = asio::ip::tcp::resolver;
    Resolver resolver(tasks());
    resolver.async_resolve("127.0.0.1", "0", Resolver::numeric_host | Resolver::numeric_service,
                           [](const boost::system::error_code&, const Resolver::results_type&) {});
}

Result<std::unique_ptr<Runtime>> build_runtime(unsigned processors) {
    try {
        auto runtime = std::make_unique<Runtime>(processors);
        runtime->start_threads();
        return runtime;
    } catch (...) {
        return Error(failure_text(std::current_exception()));
    }
}

}  // namespace velmora
