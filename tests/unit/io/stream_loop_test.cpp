/*
 * Runs the stream loop against a loopback server whose handler scripts the reply to each
 * connection by its index, or against a closed port. The loop writes what it receives and what
 * goes wrong into a shared snapshot, and the tests poll copies of that snapshot until the awaited
 * state shows. They cover how events become rows, what survives a failure, and how reconnection
 * and cancellation treat the backoff.
 */
#include "io/stream_loop.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "running_task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;

// Short enough that a reconnection costs the tests nothing.
constexpr StreamTimings quick{.backoff = 50ms};

// The loop on its own runtime thread, as the program starts it.
class RunningLoop {
public:
    explicit RunningLoop(std::string url, SnapshotHandle shared = std::make_shared<SharedSnapshot>(),
                         StreamTimings timings = quick)
        : snapshot(std::move(shared)), task_([&](CancellationToken token) {
              Config config;
              config.manager_url = url;
              return stream_loop(config, snapshot, token, timings);
          }) {}

    bool cancel_and_wait() { return task_.cancel_and_wait(); }

    // The read guard lasts only for this expression, so a test can check several fields of one
    // moment without holding up the loop.
    Snapshot copy() const { return *snapshot->read(); }

    // Declared before task_, so it is built before the task that uses it and destroyed after it.
    SnapshotHandle snapshot;

private:
    RunningTask task_;
};

std::vector<std::string> plates(const Snapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& row : snapshot.rows) out.push_back(row.plate);
    return out;
}

// Doubled braces are fmt's escape for single ones, and the closing blank line ends the event.
std::string board_event(std::string_view plate) {
    return fmt::format("data: {{\"queue\":[{{\"id\":\"1\",\"plate\":\"{}\"}}]}}\n\n", plate);
}

TEST(StreamLoop, AFeedReplacesRowsAndPlantFlagAndClearsTheError) {
    LoopbackServer server([](tcp::socket& socket, std::size_t index) {
        if (index > 0) return;
        send(socket, chunked_head);
        send(socket, chunk("data: {\"plant\":{\"running\":false},\"queue\":["
                           "{\"id\":\"1\",\"plate\":\"AB 1\",\"state\":\"production\",\"until_finished_s\":120},"
                           "{\"id\":\"2\",\"plate\":\"ZZ 9\",\"state\":\"delete\",\"until_finished_s\":600},"
                           "{\"id\":\"3\",\"plate\":\"CD 2\",\"state\":\"ready\"}]}\n\n"));
        send(socket, last_chunk);
    });
    auto shared = std::make_shared<SharedSnapshot>();
    {
        // The guard must be gone before the loop starts, hence the inner block. The values are the
        // opposite of what the feed brings, so that each later check proves a change.
        auto earlier = shared->write();
        earlier->rows = {CueRow{1, "OLD", 0, OrderState::Other}};
        earlier->data_error = "stream connect failed: earlier";
        earlier->plant_running = true;
    }
    RunningLoop loop(server.url(), shared);

    Snapshot s;
    // The predicate keeps the very copy it tested. The server ends the stream right after the
    // event, so a copy taken later could already show the outcome of a reconnection.
    ASSERT_TRUE(wait_until([&] { return (s = loop.copy()).data_ok; }));
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0], (CueRow{1, "AB 1", 0, OrderState::Production}));
    // The row with id 3 gets number 2, its place among the rows kept. Its time of 2 matches the
    // 120 s of the row ahead in minutes; the deleted row's 600 s add nothing, or it would be far
    // higher.
    EXPECT_EQ(s.rows[1], (CueRow{2, "CD 2", 2, OrderState::Ready}));
    EXPECT_EQ(s.plant_running, false);
    EXPECT_TRUE(s.updated.has_value());
    EXPECT_FALSE(s.data_error.has_value());
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, ABadEventDropsTheStreamAndAFailedReconnectKeepsTheRows) {
    auto shared = std::make_shared<SharedSnapshot>();
    Snapshot at_reconnect;
    LoopbackServer server([&](tcp::socket& socket, std::size_t index) {
        if (index == 0) {
            send(socket, chunked_head);
            // Three events in one chunk: a good one, one whose queue is a number, and a good one
            // that must not be applied although it has already been sent.
            send(socket, chunk(board_event("OLD 1") + "data: {\"queue\":17}\n\n" + board_event("NEVER")));
            // The server leaves the connection open, so a second connection shows that the loop
            // itself dropped the stream.
            wait_for_close(socket);
            return;
        }
        // Taken before the 503 goes out, so it shows the state the bad event left: rows kept and
        // data_ok still true. Later connections do not touch it, so the test can read it once the
        // error has been recorded.
        if (index == 1) at_reconnect = *shared->read();
        send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    RunningLoop loop(server.url(), shared);

    ASSERT_TRUE(wait_until([&] { return server.connections() >= 2 && loop.copy().data_error.has_value(); }));
    EXPECT_EQ(plates(at_reconnect), std::vector<std::string>{"OLD 1"});
    EXPECT_TRUE(at_reconnect.data_ok);

    Snapshot s = loop.copy();
    EXPECT_EQ(plates(s), std::vector<std::string>{"OLD 1"});
    EXPECT_FALSE(s.data_ok);
    EXPECT_EQ(*s.data_error,
              fmt::format("stream returned error status: HTTP status 503 Service Unavailable for {}", server.url()));
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, AManagerThatIsDownIsRecordedAsADataFailure) {
    RunningLoop loop(fmt::format("http://127.0.0.1:{}/stream", closed_port()));

    ASSERT_TRUE(wait_until([&] { return loop.copy().data_error.has_value(); }));
    Snapshot s = loop.copy();
    EXPECT_FALSE(s.data_ok);
    // Searching from position 0 matches only at the start; the rest of the message depends on the
    // system.
    EXPECT_EQ(s.data_error->rfind("stream connect failed: ", 0), 0u) << *s.data_error;
    // A failure sets the time too, even when no data ever arrived.
    EXPECT_TRUE(s.updated.has_value());
    EXPECT_TRUE(s.rows.empty());
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, CancellingDuringTheBackoffEndsTheLoopWithoutWaitingItOut) {
    // With an hour of backoff, the loop can end in time only if the cancellation cuts the wait
    // short.
    const StreamTimings endless{.backoff = std::chrono::hours(1)};
    RunningLoop loop(fmt::format("http://127.0.0.1:{}/stream", closed_port()), std::make_shared<SharedSnapshot>(),
                     endless);
    ASSERT_TRUE(wait_until([&] { return loop.copy().data_error.has_value(); }));
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, ReconnectsOnlyAfterTheBackoff) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    LoopbackServer server([&](tcp::socket& socket, std::size_t) {
        {
            std::lock_guard lock(mutex);
            // Taken before the reply is sent, while the backoff starts only after that reply, so a
            // slow machine can lengthen the measured gap but not push it below the backoff.
            attempts.push_back(std::chrono::steady_clock::now());
        }
        send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    const StreamTimings timings{.backoff = 300ms};
    RunningLoop loop(server.url(), std::make_shared<SharedSnapshot>(), timings);

    ASSERT_TRUE(wait_until([&] { return server.connections() >= 3; }));
    EXPECT_TRUE(loop.cancel_and_wait());
    // The handler appends from the server's side, so reading the list needs the same lock.
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(attempts[i] - attempts[i - 1], timings.backoff);
    }
}

}  // namespace
}  // namespace velmora
