#include "io/stream_loop.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/cue.hpp"
#include "io/manager.hpp"
#include "log/collapsing_log.hpp"
#include "platform/local_time.hpp"

namespace velmora {

void store_feed(SharedSnapshot& snapshot, Feed feed) {
    // Computed before locking, so that readers wait only for the assignments.
    std::vector<CueRow> rows = build_cue(visible_queue(std::move(feed.orders)));
    auto guard = snapshot.write();
    guard->rows = std::move(rows);
    guard->plant_running = feed.plant_running;
    guard->updated = platform::local_now();
    guard->data_ok = true;
    guard->data_error.reset();
}

std::string no_answer_text(const std::string& manager_url, std::chrono::milliseconds patience) {
    return fmt::format("manager stream {}: no response yet after {} (a buffering proxy may be holding it back)",
                       manager_url, duration_text(patience));
}

namespace {

void store_failure(Snapshot& snapshot, std::string error_text) {
    snapshot.data_ok = false;
    snapshot.data_error = std::move(error_text);
    snapshot.updated = platform::local_now();
}

void store_failure(SharedSnapshot& snapshot, std::string error_text) {
    store_failure(*snapshot.write(), std::move(error_text));
}

// A stream that only ended leaves a current queue's "OK" alone: a manager restart or a proxy
// cutting an idle stream is no fault, and the next connection goes on with the same queue.
// While no feed is shown, or after something the manager sent could not be read, the ending
// is the reason the page gives.
void store_stream_end(SharedSnapshot& snapshot, const StreamEnd& end) {
    auto guard = snapshot.write();
    if (!end.unreadable && guard->data_ok) return;
    store_failure(*guard, end.error.full_text());
}

}  // namespace

awaitable<void> stream_loop(Config config, SnapshotHandle snapshot, CancellationToken token, StreamTimings timings) {
    const ManagerClient client = ManagerClient::create(config.manager_url, co_await asio::this_coro::executor,
                                                       ClientTimings{.read_timeout = timings.read_timeout,
                                                                     .answer_patience = timings.answer_patience});
    // A manager that is down fails the same way every back-off for as long as it stays down; one
    // that takes each connection and drops it logs the same two lines. A feed is the success.
    CollapsingLog log(timings.repeat_report_every);
    FeedCallback on_feed = [snapshot, &log](Feed feed) {
        log.note_success();
        store_feed(*snapshot, std::move(feed));
    };
    NoAnswerCallback on_no_answer = [snapshot, &log,
                                     text = no_answer_text(config.manager_url, timings.answer_patience)] {
        log.warn("{}", text);
        store_failure(*snapshot, text);
    };

    while (true) {
        auto opened = co_await client.open_stream(on_no_answer);
        if (opened) {
            log.info("connected to manager stream {}", config.manager_url);
            const StreamEnd dropped = co_await client.pump_stream(std::move(*opened), on_feed);
            log.warn("manager stream dropped, reconnecting: {}", dropped.error.full_text());
            store_stream_end(*snapshot, dropped);
        } else {
            std::string text = opened.error().full_text();
            log.warn("manager stream connect failed: {}", text);
            store_failure(*snapshot, std::move(text));
        }
        if (co_await sleep_unless_cancelled(token, timings.backoff)) break;
    }
    log.info("stream loop stopped");
}

}  // namespace velmora
