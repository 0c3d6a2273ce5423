/*
 * Turns a method and a target into a response. Router::route reduces the target to its path, picks
 * the route and only then looks at the method, so an unknown path is 404 whatever the method. Both
 * pages come from the caches passed in, sharing their text with the response, while the health
 * body is built for each request.
 */
#include "core/web_router.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ascii.hpp"
#include "core/health.hpp"

namespace velmora {

namespace {

// Responses hold spans into these arrays, which therefore need static storage.
constexpr std::array<WebHeader, 1> page_headers{{{"content-type", "text/html; charset=utf-8"}}};
constexpr std::array<WebHeader, 2> panel_view_headers{
    {{"content-type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}};
constexpr std::array<WebHeader, 1> health_headers{{{"content-type", "application/json"}}};
constexpr std::array<WebHeader, 1> method_not_allowed_headers{{{"Allow", "GET, HEAD"}}};

}  // namespace

std::string_view target_path(std::string_view target) {
    const auto without_query = [](std::string_view t) { return t.substr(0, t.find('?')); };
    if (target.starts_with('/')) return without_query(target);
    const std::size_t scheme_end = target.find("://");
    // "*" and "host:443" end here; the empty path matches no route and becomes a 404.
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view scheme = target.substr(0, scheme_end);
    if (!equals_ignoring_ascii_case(scheme, "http") && !equals_ignoring_ascii_case(scheme, "https")) return {};
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
    return without_query(rest.substr(path_start));
}

WebResponse index(StatusPageCache& pages) {
    WebResponse response;
    response.headers = page_headers;
    response.body = pages.page();
    return response;
}

WebResponse panel_view(PanelViewCache& views) {
    WebResponse response;
    response.headers = panel_view_headers;
    response.body = views.page();
    return response;
}

WebResponse health(const WebState& state, std::chrono::steady_clock::time_point now) {
    // The temporary from read() lives until the end of this statement, so it is gone before the
    // body is composed.
    const Health content = make_health(*state.snapshot->read());
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - state.started);
    WebResponse response;
    response.status = content.ok() ? 200 : 503;
    response.headers = health_headers;
    // A `now` earlier than the start gives a negative count, which would turn into a huge unsigned
    // number; it is raised to 0 first.
    response.body = std::make_shared<const std::string>(
        compose_health(content, static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0))));
    return response;
}

WebResponse Router::route(std::string_view method, std::string_view target, PageCaches& pages,
                          std::chrono::steady_clock::time_point now) const {
    enum class Route : std::uint8_t { status_page, panel_view, health };
    const std::string_view path = target_path(target);
    Route to = Route::status_page;
    if (path == "/panel") {
        to = Route::panel_view;
    } else if (path == "/health") {
        to = Route::health;
    } else if (path != "/") {
        return empty_response(404);
    }
    // The comparison is case-sensitive, as HTTP methods are: "get" is answered with 405.
    if (method != "GET" && method != "HEAD") {
        WebResponse response = empty_response(405);
        response.headers = method_not_allowed_headers;
        return response;
    }
    WebResponse response;
    switch (to) {
    case Route::status_page: response = index(pages.status); break;
    case Route::panel_view: response = panel_view(pages.panel); break;
    case Route::health: response = health(state_, now); break;
    }
    // Set after the switch, because each case replaces the whole response and would lose an
    // earlier value.
    response.omit_body = method == "HEAD";
    return response;
}

Router router(SnapshotHandle snapshot, std::chrono::steady_clock::time_point started) {
    return Router(WebState{std::move(snapshot), started});
}

}  // namespace velmora
