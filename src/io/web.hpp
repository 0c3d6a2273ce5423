// The web mirror: the router for the status page and the HTTP server that serves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async.hpp"
#include "io/cancel.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "core/page.hpp"

namespace velmora {

struct WebState {
    SnapshotHandle snapshot;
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
    bool omit_body = false;  // HEAD: the body's Content-Length is sent, the body is not

    std::string_view body_text() const { return body ? std::string_view(*body) : std::string_view(); }
};

// The status page, from the calling thread's cache of it. Panics (the request is abandoned)
// when the snapshot lock is poisoned.
WebResponse index(PageCache& pages);

class Router {
public:
    explicit Router(WebState state) : state_(std::move(state)) {}

    // The cache that each thread routing requests keeps for itself.
    PageCache page_cache() const { return PageCache(state_.snapshot); }

    // GET or HEAD on "/" (any query) is the page; other paths 404, other methods 405.
    WebResponse route(std::string_view method, std::string_view target, PageCache& pages) const;

private:
    WebState state_;
};

Router router(SnapshotHandle snapshot);

// Bounds that keep one misbehaving client on the plant network from starving the others.
// The reasons for the defaults are in docs/web-server.md.
struct ServerLimits {
    std::size_t header_limit = 8 * 1024;
    std::uint64_t body_limit = 64 * 1024;
    // From the first byte of a request to its last.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // Waiting for the first byte of a request, on a new or a kept-alive connection.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(5);
    // Before closing after a response, unread input is drained this long so that the close
    // does not reset the connection under the response.
    std::chrono::steady_clock::duration close_linger = std::chrono::seconds(1);
    // None: as many as the process can afford (platform::http_connection_cap).
    std::optional<std::size_t> max_connections;
};

// "[::]:{port}" opened, bound and listening: dual-stack (IPv4 clients too), and on a port that
// a restart can take back while the last run's connections wait in TIME-WAIT, though never
// one that another listener holds (platform::port_ownership_option).
Result<boost::asio::ip::tcp::acceptor> bind_listener(const Executor& executor, std::uint16_t port);

// Serves the status page until the token is cancelled; then stops accepting, closes idle
// connections, lets requests in flight finish (with Connection: close) and returns once every
// connection has ended. Connections go in turn to the given loops, each of which one thread
// runs; without any, each connection runs on a strand of its own on the acceptor's executor.
awaitable<Status> serve(boost::asio::ip::tcp::acceptor acceptor, SnapshotHandle snapshot, CancellationToken token,
                        ServerLimits limits = {}, std::vector<Executor> connection_loops = {});

}  // namespace velmora
