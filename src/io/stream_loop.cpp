#include "io/stream_loop.hpp"

#include <string>
#include <utility>
#include <vector>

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

namespace {

void store_connect_failure(SharedSnapshot& snapshot, std::string error_text) {
    auto guard = snapshot.write();
    guard->data_ok = false;
    guard->data_error = std::move(error_text);
    guard->updated = platform::local_now();
}

}  // namespace

awaitable<void> stream_loop(Config config, SnapshotHandle snapshot, CancellationToken token, StreamTimings timings) {
    const ManagerClient client = ManagerClient::create(config.manager_url, co_await asio::this_coro::executor,
                                                       timings.read_timeout);
    // A manager that is down fails the same way every back-off for as long as it stays down; one
    // that takes each connection and drops it logs the same two lines. A feed is the success.
    CollapsingLog log(timings.repeat_report_every);
    FeedCallback on_feed = [snapshot, &log](Feed feed) {
        log.note_success();
        store_feed(*snapshot, std::move(feed));
    };

    while (true) {
        auto opened = co_await client.open_stream();
        if (opened) {
            log.info("connected to manager stream {}", config.manager_url);
            Error dropped = co_await client.pump_stream(std::move(*opened), on_feed);
            log.warn("manager stream dropped, reconnecting: {}", dropped.full_text());
        } else {
            std::string text = opened.error().full_text();
            log.warn("manager stream connect failed: {}", text);
            store_connect_failure(*snapshot, std::move(text));
        }
        if (co_await sleep_unless_cancelled(token, timings.backoff)) break;
    }
    log.info("stream loop stopped");
}

}  // namespace velmora
