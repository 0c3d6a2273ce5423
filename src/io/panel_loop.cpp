#include "io/panel_loop.hpp"

#include "core/cue.hpp"
#include "core/panel_pages.hpp"
#include "io/panel.hpp"
#include "log/logging.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

std::vector<Page> current_pages(const SharedSnapshot& shared) {
    const LocalDateTime now = platform::local_now();  // read before the lock, not under it
    return pages_to_show(*shared.read(), now);
}

void record_push(SharedSnapshot& shared, const Status& pushed) {
    if (pushed.ok()) {
        const auto snapshot = shared.write();
        snapshot->panel_ok = true;
        snapshot->panel_error.reset();
        return;
    }
    std::string text = pushed.error().full_text();
    log_warn("panel push failed: {}", text);
    const auto snapshot = shared.write();
    snapshot->panel_ok = false;
    snapshot->panel_error = std::move(text);
}

}  // namespace

awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token, PanelTimings timings) {
    const std::filesystem::path sender = resolve_zentavo(config.zentavo);
    log_info("using panel sender {}", platform::path_to_utf8(sender));

    std::size_t page_index = 0;
    for (;;) {
        std::vector<Page> pages = current_pages(*snapshot);
        const std::size_t shown = page_to_push(page_index, pages.size());
        auto pushed = co_await unless_cancelled(token, push_page(sender, config.panel_host, std::move(pages[shown]),
                                                                 timings.sender_limit));
        if (!pushed) break;
        record_push(*snapshot, *pushed);
        page_index = next_page_index(shown, pages.size());
        if (co_await sleep_unless_cancelled(token, timings.page_interval)) break;
    }

    // Blank the panel on the way out; not raced, since the token is already cancelled.
    const Status outro = co_await push_page(sender, config.panel_host, message_page(""), timings.sender_limit);
    if (outro.ok()) {
        log_info("outro page pushed");
    } else {
        log_warn("outro page push failed: {}", outro.error().full_text());
    }
    log_info("panel loop stopped");
}

}  // namespace velmora
