#include "io/panel_loop.hpp"

#include "core/cue.hpp"
#include "log/logging.hpp"
#include "io/config_file.hpp"
#include "io/panel.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

std::vector<Page> current_pages(const SharedSnapshot& shared) {
    const auto snapshot = shared.read();
    if (!snapshot->data_ok) return {message_page("NO DATA")};
    if (snapshot->rows.empty()) return {clock_page(platform::local_now())};
    return paginate(snapshot->rows, snapshot->paused());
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

awaitable<void> panel_loop(Config config, SnapshotHandle snapshot, CancellationToken token) {
    const std::filesystem::path sender = resolve_zentavo(config.zentavo);
    log_info("using panel sender {}", platform::path_to_utf8(sender));

    std::size_t page_index = 0;
    for (;;) {
        std::vector<Page> pages = current_pages(*snapshot);
        if (page_index >= pages.size()) page_index = 0;
        auto pushed = co_await unless_cancelled(token, push_page(sender, config.panel_host, pages[page_index]));
        if (!pushed) break;
        record_push(*snapshot, *pushed);
        page_index = (page_index + 1) % std::max<std::size_t>(pages.size(), 1);
        if (co_await sleep_unless_cancelled(token, PAGE_INTERVAL)) break;
    }

    // Blank the panel on the way out; not raced, since the token is already cancelled.
    const Status outro = co_await push_page(sender, config.panel_host, message_page(""));
    if (outro.ok()) {
        log_info("outro page pushed");
    } else {
        log_warn("outro page push failed: {}", outro.error().full_text());
    }
    log_info("panel loop stopped");
}

}  // namespace velmora
