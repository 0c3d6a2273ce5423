/*
 * Runs stream_loop against a scripted HTTP server and checks what each kind of answer, ending or
 * failure leaves in the shared snapshot. The loop writes the snapshot on its own thread, the
 * server's handler picks its answer by the connection's index, and the test's thread polls copies
 * until a condition holds. A reconnection serves as the marker that the attempt before it is over,
 * so several tests have the handler record the snapshot on connection 1, before that connection is
 * answered. Backoffs are set in milliseconds, except where a test needs a wait that cannot run
 * out.
 */
#include "io/stream_loop.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "loopback_server.hpp"
#include "running_task.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// A snapshot the server's thread takes while it serves, for the test's thread to read once the
// loop has gone on: guarded, since only the socket orders the two threads otherwise.
class SeenByServer {
public:
    // The snapshot is copied in a statement of its own, so what read() returns is given up before
    // the mutex is taken and the two are never held together.
    void record(const SharedSnapshot& shared) {
        const Snapshot now = *shared.read();
        const std::lock_guard lock(mutex_);
        seen_ = now;
    }
    // Empty until record() has run, so a test can poll it to learn that the server got that far.
    std::optional<Snapshot> get() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Mutable so that the const get() can lock it.
    mutable std::mutex mutex_;
    std::optional<Snapshot> seen_;
};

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

    // Returns a whole copy, so that checks on several fields see one moment although the loop
    // keeps writing.
    Snapshot copy() const { return *snapshot->read(); }

    // Must stay declared before task_: it is then initialised before the task that uses it and
    // destroyed after it.
    SnapshotHandle snapshot;

private:
    RunningTask task_;
};

// Keeps the order of the rows, so comparing the result checks order as well as content.
std::vector<std::string> plates(const Snapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& row : snapshot.rows) out.push_back(row.plate);
    return out;
}

// The doubled braces are fmt escapes and the blank line ends the event: plate A 1 gives data:
// {"queue":[{"id":"1","plate":"A 1"}]}. The plate goes in unescaped, which lets a test put a
// broken byte sequence into the event.
std::string board_event(std::string_view plate) {
    return fmt::format("data: {{\"queue\":[{{\"id\":\"1\",\"plate\":\"{}\"}}]}}\n\n", plate);
}

// Every field the feed should change starts with a different value, so a field that was left alone
// shows up as a failure.
TEST(StreamLoop, AFeedReplacesRowsAndPlantFlagAndClearsTheError) {
    LoopbackServer server([](tcp::socket& socket, std::size_t index) {
        // Only the first connection gets an answer, so the feed can come from no other attempt.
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
        // The writer's access ends with this block, before the loop starts to use the same
        // snapshot.
        auto earlier = shared->write();
        earlier->rows = {CueRow{1, "OLD", 0, OrderState::Other}};
        earlier->data_error = "stream connect failed: earlier";
        earlier->plant_running = true;
    }
    RunningLoop loop(server.url(), shared);

    Snapshot s;
    // The assignment inside the check keeps the very copy that passed it. A fresh copy taken
    // afterwards could already show the outcome of a reconnection.
    ASSERT_TRUE(wait_until([&] { return (s = loop.copy()).data_ok; }));
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0], (CueRow{1, "AB 1", 0, OrderState::Production}));
    // The row in state delete is left out and the numbering closes up: CD 2 has id 3 in the feed
    // but is expected with 2 as its first number.
    EXPECT_EQ(s.rows[1], (CueRow{2, "CD 2", 2, OrderState::Ready}));
    EXPECT_EQ(s.plant_running, false);
    EXPECT_TRUE(s.updated.has_value());
    EXPECT_FALSE(s.data_error.has_value());
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, ABadEventIsShownAsTheDataFailureAndAFailedReconnectKeepsTheRows) {
    auto shared = std::make_shared<SharedSnapshot>();
    SeenByServer at_reconnect;
    LoopbackServer server([&](tcp::socket& socket, std::size_t index) {
        if (index == 0) {
            send(socket, chunked_head);
            // All three events arrive in one chunk, so NEVER is already at hand when the second
            // event fails. It must still not be applied.
            send(socket, chunk(board_event("OLD 1") + "data: {\"queue\":17}\n\n" + board_event("NEVER")));
            // Keeps the server from ending the stream first: the loop itself has to drop the
            // connection because of the bad event.
            wait_for_close(socket);
            return;
        }
        // Recorded before the 503 goes out, since that answer replaces the parse error with its
        // own.
        if (index == 1) at_reconnect.record(*shared);
        send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    RunningLoop loop(server.url(), shared);

    // The second attempt's answer reached the snapshot, not only its connection the server.
    const std::string refused = fmt::format("stream returned error status: HTTP status 503 Service Unavailable for {}",
                                            server.url());
    // The parse error is already set by the time of the reconnect, so waiting for just any error
    // would pass too early.
    ASSERT_TRUE(wait_until([&] { return loop.copy().data_error == refused; }));
    const auto seen = at_reconnect.get();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(plates(*seen), std::vector<std::string>{"OLD 1"});
    EXPECT_FALSE(seen->data_ok);
    EXPECT_EQ(seen->data_error,
              "parsing board feed: struct BoardFeed: field \"queue\": expected an array, found the number 17");
    EXPECT_TRUE(seen->updated.has_value());

    Snapshot s = loop.copy();
    EXPECT_EQ(plates(s), std::vector<std::string>{"OLD 1"});
    EXPECT_FALSE(s.data_ok);
    EXPECT_TRUE(loop.cancel_and_wait());
}

// What a stream that ended leaves in the snapshot, read when the loop makes its next attempt.
TEST(StreamLoop, AStreamThatEndedIsShownWhenTheManagerSentWhatCannotBeFollowedOrNoFeedIsShown) {
    // With neither a Content-Length nor chunked coding the body lasts until the connection closes,
    // so closing is what ends these streams.
    const std::string events_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    // The type field brings its own line end, so an empty one leaves the header out altogether.
    // For the body <html></html> the length is 13.
    auto with_length = [](std::string_view type_field, std::string_view body) {
        return fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", type_field, body.size(), body);
    };
    struct Case {
        const char* name;
        bool failed_before;  // the page already says CHYBA, with this error: "earlier"
        std::string response;
        std::vector<std::string> plates;
        std::optional<std::string> error;  // none: "OK" stays
    };
    // A plain ending leaves OK standing only if the attempt delivered a feed. Content that cannot
    // be followed is a failure even after a good feed, and in both situations the rows already
    // shown stay. In the UTF-8 case the byte c3 opens a two-byte sequence but a quote follows it.
    // In the last case the size line runs to 32772 bytes without a line end, past the 16384
    // allowed.
    const std::vector<Case> cases = {
        {"a restart keeps OK", false, events_head + board_event("A 1"), {"A 1"}, std::nullopt},
        {"OK is kept after a feed of another type",
         false,
         with_length("Content-Type: text/plain\r\n", board_event("A 1")),
         {"A 1"},
         std::nullopt},
        {"an ending before the first feed is the reason", false, events_head + ": hello\n\n", {}, "stream ended"},
        {"an ending after a failed attempt is the reason", true, events_head, {"OLD"}, "stream ended"},
        {"a web page",
         false,
         with_length("Content-Type: text/html; charset=utf-8\r\n", "<html></html>"),
         {},
         "stream ended (the manager answered text/html, not text/event-stream)"},
        {"no type",
         false,
         with_length("", "{\"queue\": []}"),
         {},
         "stream ended (the manager answered with no Content-Type, not text/event-stream)"},
        {"invalid UTF-8",
         false,
         events_head + board_event("A 1") + board_event("\xc3"),
         {"A 1"},
         "SSE event is not valid UTF-8: invalid UTF-8 byte sequence in line 1"},
        {"not JSON",
         false,
         events_head + board_event("A 1") + "data: {\n\n",
         {"A 1"},
         "SSE data is not valid JSON: incomplete JSON at line 1, column 2"},
        {"not a feed",
         false,
         events_head + board_event("A 1") + "data: {}\n\n",
         {"A 1"},
         "unrecognized manager feed shape (no 'queue' or 'data' key)"},
        {"a chunk-size line that does not end",
         false,
         std::string(chunked_head) + chunk(board_event("A 1")) + "5;x=" + std::string(32 * 1024, 'x'),
         {"A 1"},
         "stream read error: a chunk-size line is longer than 16 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh snapshot for each case, so that no rows or errors carry over from the one
        // before.
        auto shared = std::make_shared<SharedSnapshot>();
        if (c.failed_before) {
            auto earlier = shared->write();
            earlier->rows = {CueRow{1, "OLD", 0, OrderState::Other}};
            earlier->data_error = "earlier";
        }
        // Declared before the server, as is the snapshot, so both outlive the handler that refers
        // to them.
        SeenByServer at_reconnect;
        LoopbackServer server([&](tcp::socket& socket, std::size_t index) {
            if (index == 0) {
                send(socket, c.response);
                return;
            }
            if (index == 1) at_reconnect.record(*shared);
            send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        });
        RunningLoop loop(server.url(), shared);
        // Taken when the second attempt reached the server, before it was answered.
        ASSERT_TRUE(wait_until([&] { return at_reconnect.get().has_value(); }));
        EXPECT_TRUE(loop.cancel_and_wait());
        // Judged from the recorded copy, because the 503 to the second attempt may have changed
        // the live snapshot since.
        const Snapshot seen = *at_reconnect.get();
        EXPECT_EQ(plates(seen), c.plates);
        EXPECT_EQ(seen.data_ok, !c.error.has_value());
        EXPECT_EQ(seen.data_error, c.error);
        if (c.error) {
            // Failures set the time too: the web page case never delivers a feed and still must
            // have one.
            EXPECT_TRUE(seen.updated.has_value());
        }
    }
}

TEST(StreamLoop, ARequestWithoutAnAnswerIsShownAndTheAttemptGoesOn) {
    velmora::testing::TempDir dir;
    const auto log_path = dir.path() / "velmora.log";
    auto log = log_init(log_path.string());
    ASSERT_TRUE(log.ok()) << log.error().full_text();

    auto shared = std::make_shared<SharedSnapshot>();
    // The patience is short so that the notice comes quickly; the server holds its answer back
    // until it has.
    const StreamTimings timings{.backoff = 50ms, .answer_patience = 100ms};
    SeenByServer while_waiting;
    LoopbackServer server([&](tcp::socket& socket, std::size_t index) {
        if (index > 0) {
            send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // The answer comes only once the wait has been told.
        if (!wait_until([&] { return shared->read()->data_error.has_value(); })) return;
        // Has to come before the answer is sent, because the feed in it clears the error being
        // recorded.
        while_waiting.record(*shared);
        send(socket, chunked_head);
        send(socket, chunk(board_event("A 1")) + std::string(last_chunk));
    });
    const std::string expected =
        fmt::format("manager stream {}: no response yet after 100ms (a buffering proxy may be holding it back)",
                    server.url());
    RunningLoop loop(server.url(), shared, timings);

    // Only the first attempt's answer carries a feed: that attempt went on after the word.
    Snapshot fed;
    ASSERT_TRUE(wait_until([&] { return (fed = loop.copy()).data_ok; }));
    EXPECT_EQ(plates(fed), std::vector<std::string>{"A 1"});
    EXPECT_EQ(fed.data_error, std::nullopt);
    EXPECT_TRUE(loop.cancel_and_wait());
    const auto waited = while_waiting.get();
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(waited->data_ok);
    EXPECT_EQ(waited->data_error, expected);
    EXPECT_TRUE(waited->updated.has_value());

    // One line for the wait, before the answer came.
    ASSERT_TRUE(log_flush(std::chrono::seconds(20)));
    std::ifstream in(log_path);
    std::vector<std::string> before_connected;
    // Collects the warnings up to the first connected line; those of later attempts, which get a
    // 503, are thus left out. The 9 is the length of "velmora: ", so only the message after that
    // prefix is kept.
    for (std::string line; std::getline(in, line);) {
        if (line.find("velmora: connected to manager stream ") != std::string::npos) break;
        if (line.find(" WARN velmora: ") != std::string::npos)
            before_connected.push_back(line.substr(line.find("velmora: ") + 9));
    }
    // Comparing the whole list also proves that the notice was logged once and not repeated during
    // the wait.
    EXPECT_EQ(before_connected, std::vector<std::string>{expected});
    log = log_init(std::nullopt);
}

TEST(StreamLoop, AManagerThatIsDownIsRecordedAsADataFailure) {
    RunningLoop loop(fmt::format("http://127.0.0.1:{}/stream", closed_port()));

    ASSERT_TRUE(wait_until([&] { return loop.copy().data_error.has_value(); }));
    Snapshot s = loop.copy();
    EXPECT_FALSE(s.data_ok);
    // rfind from position 0 can match only at the very start, so this is a prefix test. The rest
    // of the text depends on the system's own error message.
    EXPECT_EQ(s.data_error->rfind("stream connect failed: ", 0), 0u) << *s.data_error;
    EXPECT_TRUE(s.updated.has_value());
    EXPECT_TRUE(s.rows.empty());
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, CancellingDuringTheBackoffEndsTheLoopWithoutWaitingItOut) {
    // An hour is far more than the test could wait, so the loop can end only if cancelling
    // interrupts the backoff.
    const StreamTimings endless{.backoff = std::chrono::hours(1)};
    RunningLoop loop(fmt::format("http://127.0.0.1:{}/stream", closed_port()), std::make_shared<SharedSnapshot>(),
                     endless);
    // The error shows that the first attempt has failed, which leaves the loop with nothing ahead
    // but the long backoff.
    ASSERT_TRUE(wait_until([&] { return loop.copy().data_error.has_value(); }));
    EXPECT_TRUE(loop.cancel_and_wait());
}

TEST(StreamLoop, ReconnectsOnlyAfterTheBackoff) {
    // The handler adds to the list on the server's thread while the test's thread reads it at the
    // end.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    LoopbackServer server([&](tcp::socket& socket, std::size_t) {
        {
            std::lock_guard lock(mutex);
            attempts.push_back(std::chrono::steady_clock::now());
        }
        send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    const StreamTimings timings{.backoff = 300ms};
    RunningLoop loop(server.url(), std::make_shared<SharedSnapshot>(), timings);

    // Three connections give two gaps to measure.
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 3; }));
    EXPECT_TRUE(loop.cancel_and_wait());
    // Still needed after the loop has ended, because the server is alive until the end of the
    // test.
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        // Only a lower bound is checked, since a busy machine can stretch a gap by any amount.
        EXPECT_GE(attempts[i] - attempts[i - 1], timings.backoff);
    }
}

}  // namespace
}  // namespace velmora
