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

constexpr std::array<WebHeader, 1> page_headers{{{"content-type", "text/html; charset=utf-8"}}};
constexpr std::array<WebHeader, 1> health_headers{{{"content-type", "application/json"}}};
constexpr std::array<WebHeader, 1> method_not_allowed_headers{{{"Allow", "GET, HEAD"}}};

}  // namespace

std::string_view target_path(std::string_view target) {
    const auto without_query = [](std::string_view t) { return t.substr(0, t.find('?')); };
    if (target.starts_with('/')) return without_query(target);
    const std::size_t scheme_end = target.find("://");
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

WebResponse health(const WebState& state, std::chrono::steady_clock::time_point now) {
    const Health content = make_health(*state.snapshot->read());
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - state.started);
    WebResponse response;
    response.status = content.ok() ? 200 : 503;
    response.headers = health_headers;
    response.body = std::make_shared<const std::string>(
        compose_health(content, static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0))));
    return response;
}

WebResponse Router::route(std::string_view method, std::string_view target, StatusPageCache& pages,
                          std::chrono::steady_clock::time_point now) const {
    const std::string_view path = target_path(target);
    const bool page = path == "/";
    if (!page && path != "/health") return empty_response(404);
    if (method != "GET" && method != "HEAD") {
        WebResponse response = empty_response(405);
        response.headers = method_not_allowed_headers;
        return response;
    }
    WebResponse response = page ? index(pages) : health(state_, now);
    response.omit_body = method == "HEAD";
    return response;
}

Router router(SnapshotHandle snapshot, std::chrono::steady_clock::time_point started) {
    return Router(WebState{std::move(snapshot), started});
}

}  // namespace velmora
