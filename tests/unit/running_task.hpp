// A long-running task on a runtime thread of its own, as the program starts its tasks, with
// the token it watches.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "io/cancel.hpp"

namespace velmora::testing {

class RunningTask {
public:
    // Starts the task that `make` builds for the token.
    explicit RunningTask(const std::function<awaitable<void>(CancellationToken)>& make) {
        asio::co_spawn(asio::make_strand(io_), make(token_), [this](std::exception_ptr error) {
            if (error) {
                finished_.set_exception(error);
            } else {
                finished_.set_value();
            }
        });
        thread_ = std::thread([this] { io_.run(); });
    }

    RunningTask(const RunningTask&) = delete;
    RunningTask& operator=(const RunningTask&) = delete;

    // Whatever still runs is dropped where it waits, as the program's runtime does at its end.
    ~RunningTask() {
        token_.cancel();
        io_.stop();
        thread_.join();
    }

    // Cancels the token; true when the task ended within the limit. Rethrows what escaped it.
    bool cancel_and_wait(std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
        token_.cancel();
        if (done_.wait_for(limit) != std::future_status::ready) return false;
        done_.get();
        return true;
    }

private:
    asio::io_context io_;
    CancellationToken token_{io_.get_executor()};
    std::promise<void> finished_;
    std::future<void> done_ = finished_.get_future();
    std::thread thread_;
};

}  // namespace velmora::testing
