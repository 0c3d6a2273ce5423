#include "io/cancel.hpp"

namespace velmora {

CancellationToken::CancellationToken(const Executor& executor) : state_(std::make_shared<State>(executor)) {}

void CancellationToken::cancel() const {
    if (!state_->cancelled.exchange(true)) state_->channel.close();
}

bool CancellationToken::cancelled() const { return state_->cancelled.load(); }

awaitable<void> CancellationToken::wait() const {
    auto state = state_;  // keeps the channel alive while this wait is pending
    co_await state->channel.async_receive(as_result);
}

awaitable<bool> unless_cancelled(const CancellationToken& token, awaitable<void> operation) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(operation) || token.wait());
    co_return outcome.index() == 0;
}

awaitable<bool> sleep_unless_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto slept = co_await unless_cancelled(token, [](asio::steady_timer& t) -> awaitable<bool> {
        auto [ec] = co_await t.async_wait(as_result);
        co_return !ec;
    }(timer));
    co_return !slept.has_value();
}

}  // namespace velmora
