#include "io/panel_loop.hpp"

#include "core/panel_pages.hpp"
#include "io/panel.hpp"
#include "log/collapsing_log.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

std::vector<PanelPage> current_pages(const SharedSnapshot& shared) {
    const LocalDateTime now = platform::local_now();  // read before the lock, not under it
    return pages_to_show(*shared.read(), now);
}

void record_push(SharedSnapshot& shared, const Status& pushed, PanelPage page, CollapsingLog& log) {
    if (pushed.ok()) {
        log.note_success();
        const auto snapshot = shared.write();
        snapshot->panel_ok = true;
        snapshot->panel_error.reset();
        snapshot->panel_lines = std::move(page);
        return;
    }
    std::string text = pushed.error().full_text();
    log.warn("panel push failed: {}", text);
    const auto snapshot = shared.write();
    snapshot->panel_ok = false;
    snapshot->panel_error = std::move(text);
}

}  // namespace

awaitable<void> blank_panel(std::filesystem::path sender, std::string panel_host, CollapsingLog& log,
                            std::chrono::milliseconds limit) {
    const Status outro = co_await push_page(sender, panel_host, message_page(""), limit);
    if (outro.ok()) {
        log.info("outro page pushed");
    } else {
        log.warn("outro page push failed: {}", outro.error().full_text());
    }
}

awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token, PanelTimings timings) {
    const std::filesystem::path sender = resolve_zentavo(config.zentavo);
    // A panel switched off fails every push the same way, one every cycle.
    CollapsingLog log(timings.repeat_report_every);
    log.info("using panel sender {}", platform::path_to_utf8(sender));

    std::size_t page_index = 0;
    for (;;) {
        std::vector<PanelPage> pages = current_pages(*snapshot);
        const std::size_t shown = page_to_push(page_index, pages.size());
        PanelPage page = std::move(pages[shown]);
        auto pushed = co_await unless_cancelled(token,
                                                push_page(sender, config.panel_host, page, timings.sender_limit));
        if (!pushed) break;
        record_push(*snapshot, *pushed, std::move(page), log);
        page_index = next_page_index(shown, pages.size());
        if (co_await sleep_unless_cancelled(token, timings.page_interval)) break;
    }

    // Not raced, since the token is already cancelled.
    co_await blank_panel(sender, config.panel_host, log, timings.sender_limit);
    log.info("panel loop stopped");
}

}  // namespace velmora
