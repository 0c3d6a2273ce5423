/*
 * Turns a closed channel into an awaitable signal and races it against a timer or an operation;
 * the index of the branch that finished first is the answer.
 */
#include "io/cancel.hpp"

namespace velmora {

Latch::Latch(const Executor& executor) : state_(std::make_shared<State>(executor)) {}

void Latch::fire() const {
    // Only the first caller closes the channel, and the flag is set before that, so a waiter woken
    // by the close finds fired() true.
    if (!state_->fired.exchange(true)) state_->channel.close();
}

bool Latch::fired() const { return state_->fired.load(); }

awaitable<void> Latch::wait() const { return receive(state_); }

awaitable<bool> Latch::wait_for(std::chrono::steady_clock::duration limit) const { return fired_within(state_, limit); }

awaitable<void> Latch::receive(std::shared_ptr<State> state) { co_await state->channel.async_receive(as_result); }

awaitable<bool> Latch::fired_within(std::shared_ptr<State> state, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The timer's branch reports its end as a value, so that either branch can win the race.
    auto outcome = co_await (receive(std::move(state)) || timer.async_wait(as_result));
    co_return outcome.index() == 0;
}

awaitable<bool> unless_cancelled(const CancellationToken& token, awaitable<void> operation) {
    using namespace asio::experimental::awaitable_operators;
    // The token is first read when this coroutine runs and must live until then; its wait then
    // shares the state.
    auto outcome = co_await (std::move(operation) || token.wait());
    co_return outcome.index() == 0;
}

awaitable<bool> sleep_unless_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration) {
    return token.stopped_.wait_for(duration);
}

}  // namespace velmora
