/*
 * Exercises the cancellation token, the one-shot latch and the waits that race against them. Most
 * tests spawn coroutines on a local io_context, poll it until they are suspended, trigger the
 * event and then run the context until no work is left. What the coroutines saw is stored in
 * locals and checked afterwards. Events are also triggered from other threads, and the last test
 * runs the context on several threads at once.
 */
#include "io/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A generous safety net: none of these waits should come near it.
constexpr auto safety_net = 60s;
// Deliberately longer than the safety net: a wait that is not abandoned is still pending when the
// net ends, and run then reports it.
constexpr auto never = std::chrono::hours(1);

// Completion handler for co_spawn. An exception that leaves a coroutine is thrown again out of the
// poll or run call that executes the handler, so it fails the test instead of being lost.
void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

// run_for returns when the work runs out or the time is up, and only the first leaves the context
// stopped. A coroutine that is still suspended therefore fails the assertion. That assertion
// returns from this helper only, so the caller's own checks still follow.
void run(asio::io_context& ctx) {
    ctx.run_for(safety_net);
    ASSERT_TRUE(ctx.stopped()) << "work left over after the safety net";
}

// True when the time ran out, false when the wait was aborted. The error comes back as a value, so
// an abandoned timer does not throw.
awaitable<bool> timer_fired(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto [ec] = co_await timer.async_wait(as_result);
    co_return !ec;
}

awaitable<int> answer() { co_return 42; }

awaitable<void> nothing() { co_return; }

TEST(CancellationToken, CopiesShareOneStickyState) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    const CancellationToken copy = token;
    EXPECT_FALSE(token.cancelled());
    copy.cancel();
    copy.cancel();
    // The context is never run in this test, so cancel must change the state that copies see by
    // itself, without a handler having to execute.
    EXPECT_TRUE(token.cancelled());
    EXPECT_TRUE(copy.cancelled());
}

TEST(CancellationToken, CancelWakesEveryWaiter) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    constexpr int waiters = 5;
    int woken = 0;
    for (int i = 0; i < waiters; ++i) {
        // The lambda is passed uncalled so that co_spawn keeps it for as long as the coroutine
        // runs. The captured token lives in the lambda object and not in the coroutine's frame.
        asio::co_spawn(
            ctx,
            [&, token]() -> awaitable<void> {
                co_await token.wait();
                ++woken;
            },
            rethrow);
    }
    // Brings all five coroutines to their wait. Without this step they would start after the
    // cancel and show nothing about waking a suspended waiter.
    ctx.poll();
    ASSERT_EQ(woken, 0);

    // Joining at once means that the cancel is complete before the context runs again, so the
    // outcome does not depend on timing.
    std::thread([token] { token.cancel(); }).join();
    run(ctx);
    EXPECT_EQ(woken, waiters);
}

TEST(CancellationToken, WaitAfterCancelCompletesAtOnce) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    token.cancel();
    int completed = 0;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // Two waits in a row show that the first does not use up the cancelled state.
            co_await token.wait();
            co_await token.wait();
            ++completed;
        },
        rethrow);
    run(ctx);
    EXPECT_EQ(completed, 1);
}

TEST(UnlessCancelled, CancelAbandonsALongOperation) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    // The outer optional tells whether the coroutine got past its wait, the inner one whether the
    // operation gave a result. After a cancel the outer is set and the inner empty. An operation
    // without a result needs only a bool: true for finished, false for cancelled.
    std::optional<std::optional<bool>> outcome;
    std::optional<bool> void_outcome;
    asio::co_spawn(
        ctx, [&]() -> awaitable<void> { outcome = co_await unless_cancelled(token, timer_fired(never)); }, rethrow);
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The inner lambda is called on the spot; its temporary lives until the whole co_await
            // expression ends, and so outlasts the coroutine made from it.
            void_outcome = co_await unless_cancelled(token,
                                                     [&]() -> awaitable<void> { co_await timer_fired(never); }());
        },
        rethrow);
    ctx.poll();
    ASSERT_FALSE(outcome);
    token.cancel();
    run(ctx);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(void_outcome, false);
}

TEST(UnlessCancelled, OperationThatFinishesFirstGivesItsResult) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    std::optional<int> value;
    std::optional<bool> completed;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The token is never cancelled here, so both results come from operations that end by
            // themselves: 42 for the one with a value, true for the one without.
            value = co_await unless_cancelled(token, answer());
            completed = co_await unless_cancelled(token, nothing());
        },
        rethrow);
    run(ctx);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(completed, true);
    EXPECT_FALSE(token.cancelled());
}

TEST(SleepUnlessCancelled, ReportsWhetherCancellationCameFirst) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    std::optional<bool> short_sleep;
    std::optional<bool> long_sleep;
    std::optional<bool> sleep_after_cancel;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The result is true when cancellation came first, so a sleep that lasts its full time
            // gives false. The third sleep starts after the cancel and must return at once, or the
            // hour would outlast the safety net.
            short_sleep = co_await sleep_unless_cancelled(token, 1ms);
            long_sleep = co_await sleep_unless_cancelled(token, never);
            sleep_after_cancel = co_await sleep_unless_cancelled(token, never);
        },
        rethrow);
    while (!short_sleep && !ctx.stopped()) ctx.run_one_for(safety_net);
    ASSERT_EQ(short_sleep, false);
    // Moves the coroutine into the long sleep before the cancel, so that the cancel interrupts a
    // wait already in progress.
    ctx.poll();
    ASSERT_FALSE(long_sleep);
    token.cancel();
    run(ctx);
    EXPECT_EQ(long_sleep, true);
    EXPECT_EQ(sleep_after_cancel, true);
}

TEST(Latch, FiredOnceItStaysFiredForEveryCopyAndEveryWait) {
    asio::io_context ctx;
    const Latch latch(ctx.get_executor());
    const Latch copy = latch;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            ctx,
            [&, copy]() -> awaitable<void> {
                co_await copy.wait();
                ++woken;
            },
            rethrow);
    }
    ctx.poll();
    ASSERT_EQ(woken, 0);
    EXPECT_FALSE(copy.fired());

    // Firing twice must have the same effect as firing once, from another thread too.
    std::thread([latch] {
        latch.fire();
        latch.fire();
    }).join();
    EXPECT_TRUE(copy.fired());
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            co_await latch.wait();  // started after the fire
            ++woken;
        },
        rethrow);
    run(ctx);
    // Three waiters that were suspended before the fire, plus the one that started after it.
    EXPECT_EQ(woken, 4);
}

TEST(Latch, WaitForTellsWhetherItFiredWithinTheLimit) {
    enum class Fire { Before, During, Never };
    struct Case {
        const char* name;
        Fire fire;
        std::chrono::steady_clock::duration limit;
        bool fired_first;
    };
    // The zero limit is the close case: the deadline has already passed when the wait begins, yet
    // an earlier fire must still be reported as true.
    const Case cases[] = {
        {"fired before the wait", Fire::Before, never, true},
        {"fired while waiting", Fire::During, never, true},
        {"the limit passes first", Fire::Never, 1ms, false},
        {"a zero limit still sees an earlier fire", Fire::Before, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        const Latch latch(ctx.get_executor());
        if (c.fire == Fire::Before) latch.fire();
        std::optional<bool> outcome;
        asio::co_spawn(
            ctx, [&]() -> awaitable<void> { outcome = co_await latch.wait_for(c.limit); }, rethrow);
        // Only this kind polls first, so that the wait is under way when the latch fires. In the
        // other rows the wait first starts inside run.
        if (c.fire == Fire::During) {
            ctx.poll();
            ASSERT_FALSE(outcome);
            latch.fire();
        }
        run(ctx);
        EXPECT_EQ(outcome, c.fired_first);
    }
}

// As a drain is raced against other waits: the branch that loses is abandoned cleanly, and a
// latch that loses can still be waited on.
TEST(Latch, RacedLikeAToken) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    const Latch latch(ctx.get_executor());
    const CancellationToken token(ctx.get_executor());
    std::optional<std::size_t> first_winner;
    std::optional<std::size_t> second_winner;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The index tells which side of || ended first, counted from 0. The cancel makes the
            // token win the first race with 1, and the second race then begins. Its hour-long
            // timer is side 0, so firing the latch gives 1 again, which also shows that losing the
            // first race did not disturb the latch.
            first_winner = (co_await (latch.wait() || token.wait())).index();
            second_winner = (co_await (timer_fired(never) || latch.wait())).index();
        },
        rethrow);
    ctx.poll();
    token.cancel();
    ctx.poll();
    ASSERT_EQ(first_winner, 1u);
    EXPECT_FALSE(latch.fired());
    ASSERT_FALSE(second_winner);
    latch.fire();
    run(ctx);
    EXPECT_EQ(second_winner, 1u);
}

TEST(CancellationToken, CancelFromAnotherThreadWhileRunningOnSeveral) {
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    // Atomic because coroutines on different strands may resume on different threads at the same
    // moment. The earlier tests run their context on one thread and can count in a plain int.
    std::atomic<int> woken = 0;
    constexpr int waiters = 16;
    for (int i = 0; i < waiters; ++i) {
        // A strand for each coroutine keeps its own steps from overlapping, while the sixteen
        // still run in parallel with one another.
        asio::co_spawn(
            asio::make_strand(ctx),
            [&, token]() -> awaitable<void> {
                if (co_await sleep_unless_cancelled(token, never)) ++woken;
            },
            rethrow);
    }
    std::thread runners[3];
    for (auto& runner : runners) runner = std::thread([&] { ctx.run_for(safety_net); });
    // The cancel may arrive before a coroutine has started, while it is setting up its sleep or
    // when it is already suspended. Each must count itself in every one of these cases.
    token.cancel();
    for (auto& runner : runners) runner.join();
    EXPECT_EQ(woken.load(), waiters);
}

}  // namespace
}  // namespace velmora
