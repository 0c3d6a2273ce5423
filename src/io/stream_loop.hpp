// The loop that keeps the snapshot in step with the manager's event stream, reconnecting
// after each loss.
#pragma once

#include <chrono>
#include <string>

#include "core/config.hpp"
#include "core/feed.hpp"
#include "core/model.hpp"
#include "io/cancel.hpp"
#include "io/manager.hpp"
#include "log/collapsing_log.hpp"
#include "platform/async.hpp"

namespace velmora {

inline constexpr std::chrono::seconds default_backoff{2};

// The loop's clock; the default is the program's, tests pass a short one.
struct StreamTimings {
    // Between two connection attempts; fixed, it does not grow with repeated failures.
    std::chrono::steady_clock::duration backoff = default_backoff;
    // No bytes for this long on an open stream, or while waiting for its answer, ends it.
    std::chrono::steady_clock::duration read_timeout = default_read_timeout;
    // A request unanswered for this long is logged and shown, and the attempt goes on.
    std::chrono::milliseconds answer_patience = default_answer_patience;
    // While a failure repeats, its count is logged at most this often.
    std::chrono::steady_clock::duration repeat_report_every = repeat_report_interval;
};

// The stream's callback: rows and plant flag of one decoded feed into the snapshot, marked
// current and healthy.
void store_feed(SharedSnapshot& snapshot, Feed feed);

// The text of a request that has had no answer within the patience, for the log and the page.
std::string no_answer_text(const std::string& manager_url, std::chrono::milliseconds patience);

// Keeps the snapshot in step with the manager's event stream, reconnecting after the
// back-off, until the token is cancelled during a back-off wait.
awaitable<void> stream_loop(Config config, SnapshotHandle snapshot, CancellationToken token,
                            StreamTimings timings = {});

}  // namespace velmora
