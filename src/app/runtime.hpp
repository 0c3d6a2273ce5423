// The threads velmora runs on: a loop for the long-running tasks, loops of their own for the
// web mirror's connections, and a small blocking pool for file operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/error.hpp"
#include "platform/async.hpp"

namespace velmora {

// One task thread; each further processor, up to max_web_loops, gets a thread with a loop of
// its own for the web mirror's connections. A connection then stays on one thread: with every
// thread on one shared loop, requests contended for its queue and woke each other, which held
// the page at a fraction of what the processors can serve. Four such loops serve more requests
// than a load generator on the same machine can make (docs/performance.md); more only added
// threads that took processor time from each other.
inline constexpr unsigned max_web_loops = 4;
inline constexpr unsigned blocking_threads = 2;

class Runtime {
public:
    // One event loop and the threads that run it, under a name a log line can show.
    struct Loop {
        Loop(std::string name, unsigned threads);
        std::string name;
        unsigned threads;
        asio::io_context context;
    };

    explicit Runtime(unsigned processors);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Throws when the system refuses a thread; the ones started so far run until stop().
    void start_threads();

    // Whatever still runs on the task and web loops (the stream loop, the watchers, an
    // overrunning panel loop) is dropped where it waits; file operations under way on the
    // blocking loop finish first. Idempotent.
    void stop();

    asio::io_context& tasks();
    Executor blocking();
    // Empty with one processor: the connections then share the tasks' loop.
    std::vector<Executor> web_executors() const;

    // Every loop, in the order they were made: "blocking pool", "task loop", then "web loop 1"
    // onwards.
    const std::vector<std::unique_ptr<Loop>>& loops() const { return loops_; }
    // The loops that run the tasks and the connections, all but the blocking pool: the ones
    // whose handlers must keep turning.
    std::vector<Loop*> event_loops();

private:
    void start_resolver_thread();

    // The blocking loop comes first, so that it outlives the coroutine frames the other loops
    // destroy when they go; the web loops go before the tasks' one, whose token their
    // connections hold. The destructor takes them down from the back.
    std::vector<std::unique_ptr<Loop>> loops_;
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<WorkGuard> work_;
    std::optional<WorkGuard> blocking_work_;
    std::vector<std::thread> threads_;
};

// The loops and every thread, or the reason they could not all be had; threads already
// started are then stopped and joined.
Result<std::unique_ptr<Runtime>> build_runtime(unsigned processors);

}  // namespace velmora
