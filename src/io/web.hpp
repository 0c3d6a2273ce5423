// The web mirror's HTTP server: the listener, accepting, the connections' deadlines and their
// graceful close. What it answers is the router's (core/web_router.hpp); how the answer is
// written, the wire format's (io/web_response.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/web_router.hpp"
#include "io/cancel.hpp"
#include "log/collapsing_log.hpp"
#include "platform/async.hpp"

namespace velmora {

// Bounds that keep one misbehaving client on the plant network from starving the others.
// The reasons for the defaults are in docs/web-server.md.
struct ServerLimits {
    std::size_t header_limit = 8 * 1024;
    std::uint64_t body_limit = 64 * 1024;
    // From the first byte of a request to its last.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // Waiting for the first byte of a request, on a new or a kept-alive connection. Well over
    // the page's reload interval, so that a reload never meets a connection closing under it.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(15);
    // Before closing after a response, unread input is drained this long so that the close
    // does not reset the connection under the response.
    std::chrono::steady_clock::duration close_linger = std::chrono::seconds(1);
    // While an accept failure repeats, its count is logged at most this often.
    std::chrono::steady_clock::duration repeat_report_every = repeat_report_interval;
    // None: as many as the process can afford (platform::http_connection_cap).
    std::optional<std::size_t> max_connections;
};

// "[::]:{port}" opened, bound and listening: dual-stack (IPv4 clients too), and on a port that
// a restart can take back while the last run's connections wait in TIME-WAIT, though never
// one that another listener holds (platform::port_ownership_option).
Result<boost::asio::ip::tcp::acceptor> bind_listener(const Executor& executor, std::uint16_t port);

// Serves the status page on a listener from bind_listener until the token is cancelled; then
// stops accepting, closes idle connections, lets requests in flight finish (with Connection:
// close) and returns once every connection has ended. It has no failure of its own to report:
// a failed accept is logged and retried, a failed connection ends only itself. Connections go
// in turn to the given loops, each of which one thread runs; without any, each connection runs
// on a strand of its own on the acceptor's executor.
awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, SnapshotHandle snapshot, CancellationToken token,
                      ServerLimits limits = {}, std::vector<Executor> connection_loops = {});

}  // namespace velmora
