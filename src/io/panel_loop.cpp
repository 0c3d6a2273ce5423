#include "io/panel_loop.hpp"

#include <exception>
#include <optional>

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

void record_push(SharedSnapshot& shared, const PagePush& pushed, PagePlace place, CollapsingLog& log) {
    const LocalDateTime now = platform::local_now();  // read before the lock, not under it
    if (pushed.status.ok()) {
        log.note_success();
        const auto snapshot = shared.write();
        snapshot->panel_ok = true;
        snapshot->panel_error.reset();
        snapshot->panel_lines = pushed.lines;
        snapshot->panel_shown.record(pushed.given, pushed.sent, place, now);
        return;
    }
    std::string text = pushed.status.error().full_text();
    log.warn("panel push failed: {}", text);
    const auto snapshot = shared.write();
    snapshot->panel_ok = false;
    snapshot->panel_error = std::move(text);
    snapshot->panel_shown.record(pushed.given, pushed.sent, place, now);
}

// The closing page's lines and time only: panel_ok and panel_error keep the outcome of the
// rotation's last push. A poisoned lock is left alone: that fault was reported where it
// happened, and meeting it again here would only report it twice.
void record_closing_page(SharedSnapshot& shared, const PagePush& pushed) {
    const LocalDateTime now = platform::local_now();
    if (shared.poisoned()) return;
    shared.write()->panel_shown.record(pushed.given, pushed.sent, std::nullopt, now);
}

}  // namespace

awaitable<PagePush> blank_panel(std::filesystem::path sender, std::string panel_host, CollapsingLog& log,
                                std::chrono::milliseconds limit) {
    PagePush outro = co_await push_page_lines(sender, panel_host, message_page(""), limit);
    if (outro.status.ok()) {
        log.info("outro page pushed");
    } else {
        log.warn("outro page push failed: {}", outro.status.error().full_text());
    }
    co_return outro;
}

namespace {

awaitable<void> cycles(const Config& config, const std::filesystem::path& sender, SharedSnapshot& snapshot,
                       const CancellationToken& token, const PanelTimings& timings, CollapsingLog& log) {
    std::size_t page_index = 0;
    for (;;) {
        std::vector<PanelPage> pages = current_pages(snapshot);
        const std::size_t shown = page_to_push(page_index, pages.size());
        PanelPage page = std::move(pages[shown]);
        auto pushed = co_await unless_cancelled(token, push_page_lines(sender, config.panel_host, std::move(page),
                                                                       timings.sender_limit));
        if (!pushed) co_return;
        record_push(snapshot, *pushed, PagePlace{shown + 1, pages.size()}, log);
        page_index = next_page_index(shown, pages.size());
        if (co_await sleep_unless_cancelled(token, timings.page_interval)) co_return;
    }
}

}  // namespace

awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token, PanelTimings timings,
                           CyclesWrapper wrap) {
    const std::filesystem::path sender = resolve_zentavo(config.zentavo);
    // A panel switched off fails every push the same way, one every cycle.
    CollapsingLog log(timings.repeat_report_every);
    log.info("using panel sender {}", platform::path_to_utf8(sender));

    // A fault (a poisoned snapshot lock) ends the cycles too; the panel must not be left
    // showing a queue that nobody drives, so the blank page goes out on that way as well.
    std::exception_ptr fault;
    try {
        awaitable<void> body = cycles(config, sender, *snapshot, token, timings, log);
        if (wrap) body = wrap(std::move(body));
        co_await std::move(body);
    } catch (...) {
        fault = std::current_exception();
    }

    // Not raced: the token is already cancelled, or the loop has failed and nothing cancels it
    // before this task's end is known.
    std::optional<PagePush> outro;
    try {
        outro = co_await blank_panel(sender, config.panel_host, log, timings.sender_limit);
    } catch (...) {
        if (!fault) throw;  // a broken sender runner; after a fault, that fault is the one reported
    }
    if (outro) record_closing_page(*snapshot, *outro);
    if (fault) std::rethrow_exception(fault);
    log.info("panel loop stopped");
}

}  // namespace velmora
