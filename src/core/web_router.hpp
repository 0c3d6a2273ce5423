// What the web mirror answers to a request, decided from its method and target alone: the page
// for GET or HEAD of "/", the view of the panel for "/panel", the health check for "/health",
// 404 for any other path, 405 for any other method. No sockets and no wire format here, so that every route can
// be checked from a table of requests.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/model.hpp"
#include "core/panel_view.hpp"
#include "core/status_page.hpp"

namespace velmora {

struct WebState {
    SnapshotHandle snapshot;
    std::chrono::steady_clock::time_point started;  // the health check's uptime counts from here
};

struct WebHeader {
    std::string_view name;
    std::string_view value;
};

struct WebResponse {
    unsigned status = 200;
    // Every route's header fields are fixed texts, so a response only points at them.
    std::span<const WebHeader> headers;
    std::shared_ptr<const std::string> body;  // none: empty
    bool omit_body = false;                   // HEAD: the body's Content-Length is sent, the body is not

    std::string_view body_text() const { return body ? std::string_view(*body) : std::string_view(); }
};

// No header fields of the route's own and an empty body: what every refusal is.
inline WebResponse empty_response(unsigned status) {
    WebResponse response;
    response.status = status;
    return response;
}

// The path of a request target without its query: "/p" of "/p?q", and of "http://host/p?q",
// the absolute form that HTTP/1.1 servers must accept as well (proxies send it); an absolute
// target without a path is "/". Empty for what names no path of this server: the asterisk
// and authority forms, other schemes.
std::string_view target_path(std::string_view target);

// The pages that each thread routing requests keeps composed for itself.
struct PageCaches {
    StatusPageCache status;
    PanelViewCache panel;
};

// The status page, from the calling thread's cache of it. Panics (the request is abandoned)
// when the snapshot lock is poisoned.
WebResponse index(StatusPageCache& pages);

// The view of the panel, likewise; never stored by a browser or a proxy, since it is out of
// date by the next push.
WebResponse panel_view(PanelViewCache& views);

// The health check (core/health.hpp) at `now`, composed afresh: 200 while the data and the
// panel are OK, 503 otherwise. Panics when the snapshot lock is poisoned.
WebResponse health(const WebState& state, std::chrono::steady_clock::time_point now);

class Router {
public:
    explicit Router(WebState state) : state_(std::move(state)) {}

    PageCaches page_caches() const {
        return PageCaches{StatusPageCache(state_.snapshot), PanelViewCache(state_.snapshot)};
    }

    // GET or HEAD (any query) on "/" is the page, on "/panel" the view of the panel, on
    // "/health" the health check at `now`; other paths 404, other methods 405.
    WebResponse route(std::string_view method, std::string_view target, PageCaches& pages,
                      std::chrono::steady_clock::time_point now) const;

private:
    WebState state_;
};

Router router(SnapshotHandle snapshot, std::chrono::steady_clock::time_point started);

}  // namespace velmora
