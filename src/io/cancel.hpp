// Signals for tasks to wait on, raced with `||` against whatever else they wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async.hpp"

namespace velmora {

// A one-shot "it has happened" (a task has ended, the last connection has closed): fired
// once by whoever sees it, it stays fired, and every wait, pending or started later,
// completes. Copies share the one state.
class Latch {
public:
    explicit Latch(const Executor& executor);

    // Idempotent and thread-safe.
    void fire() const;
    bool fired() const;

    // Completes once the latch has fired (at once if it already has), or when the wait
    // itself is cancelled by losing a race. Never throws.
    awaitable<void> wait() const;

    // Waits at most the limit; true when the latch fired first.
    awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

private:
    // A channel that is never sent to and is closed to fire: closing wakes every pending
    // receive, and receives that start afterwards complete at once.
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct State {
        explicit State(const Executor& executor) : channel(executor) {}
        Channel channel;
        std::atomic<bool> fired{false};
    };
    // Static, so that a pending wait holds the state and not the latch it was asked of.
    static awaitable<void> receive(std::shared_ptr<State> state);
    static awaitable<bool> fired_within(std::shared_ptr<State> state, std::chrono::steady_clock::duration limit);

    std::shared_ptr<State> state_;
};

// The program's one stop signal: shared, cloneable (copies see the same state), sticky, and
// waking every waiter when cancelled. A latch by another name, so that a stop is never
// confused with the end of something.
class CancellationToken {
public:
    explicit CancellationToken(const Executor& executor) : stopped_(executor) {}

    // Idempotent and thread-safe.
    void cancel() const { stopped_.fire(); }
    bool cancelled() const { return stopped_.fired(); }

    // Completes once the token is cancelled (at once if it already is), or when the wait
    // itself is cancelled by losing a race. Never throws.
    awaitable<void> wait() const { return stopped_.wait(); }

private:
    friend awaitable<bool> sleep_unless_cancelled(const CancellationToken&, std::chrono::steady_clock::duration);
    Latch stopped_;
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
