// The program's one stop signal: shared, cloneable (copies see the same state), sticky, and
// waking every waiter when cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async.hpp"

namespace velmora {

class CancellationToken {
public:
    explicit CancellationToken(const Executor& executor);

    // Idempotent and thread-safe.
    void cancel() const;
    bool cancelled() const;

    // Completes once the token is cancelled (at once if it already is), or when the wait
    // itself is cancelled by losing a race. Never throws.
    awaitable<void> wait() const;

private:
    // A channel that is never sent to and is closed to cancel: closing wakes every pending
    // receive, and receives that start afterwards complete at once.
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct State {
        explicit State(const Executor& executor) : channel(executor) {}
        Channel channel;
        std::atomic<bool> cancelled{false};
    };
    std::shared_ptr<State> state_;
};

// Runs the operation until it completes or the token is cancelled, whichever comes first;
// none when cancellation won (the operation is then abandoned at its waiting point). The
// operation must report failures as values, not throw.
template <class T>
awaitable<std::optional<T>> unless_cancelled(const CancellationToken& token, awaitable<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(operation) || token.wait());
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}

// As above for an operation without a result: true when it completed.
awaitable<bool> unless_cancelled(const CancellationToken& token, awaitable<void> operation);

// Waits for the duration; true when the token was cancelled first.
awaitable<bool> sleep_unless_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration);

}  // namespace velmora
