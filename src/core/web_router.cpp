/*
 * Maps a request's method and target to a response. The target is first reduced to its path, which
 * decides between the page and a 404; the method is looked at after that. Page responses take
 * their body from the cache that the caller passes in, while refusals have none.
 */
#include "core/web_router.hpp"

#include <array>
#include <cstddef>

#include "core/ascii.hpp"

namespace velmora {

namespace {

// Responses hold spans over these arrays, so they need static storage to outlive every response.
constexpr std::array<WebHeader, 1> page_headers{{{"content-type", "text/html; charset=utf-8"}}};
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

WebResponse index(PageCache& pages) {
    WebResponse response;
    response.headers = page_headers;
    response.body = pages.page();
    return response;
}

WebResponse Router::route(std::string_view method, std::string_view target, PageCache& pages) const {
    // The path is tested before the method, so a POST to "/x" gets 404, not 405.
    if (target_path(target) != "/") return empty_response(404);
    if (method == "GET") return index(pages);
    if (method == "HEAD") {
        // The body stays in the response so that its length is still known.
        WebResponse response = index(pages);
        response.omit_body = true;
        return response;
    }
    WebResponse response = empty_response(405);
    response.headers = method_not_allowed_headers;
    return response;
}

Router router(SnapshotHandle snapshot) { return Router(WebState{std::move(snapshot)}); }

}  // namespace velmora
