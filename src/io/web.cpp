#include "io/web.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/deadline_watch.hpp"
#include "core/http_date.hpp"
#include "io/panel_loop.hpp"
#include "io/web_request.hpp"
#include "io/web_response.hpp"
#include "log/collapsing_log.hpp"
#include "log/logging.hpp"
#include "log/panic.hpp"
#include "platform/limits.hpp"
#include "platform/listener.hpp"

namespace velmora {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

Result<tcp::acceptor> bind_listener(const Executor& executor, std::uint16_t port) {
    // Opened by hand: the acceptor's endpoint constructor would set SO_REUSEADDR everywhere,
    // which on Windows lets another program share the port.
    const tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error::from_code(ec);
    // Dual-stack, so that IPv4 clients reach the page too; Windows makes "[::]" IPv6-only.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return Error::from_code(ec).context("cannot clear IPV6_V6ONLY on the listener");
    const platform::SocketOptionName ownership = platform::port_ownership_option();
    acceptor.set_option(platform::RuntimeBoolOption(ownership, true), ec);
    if (ec) return Error::from_code(ec).context(fmt::format("cannot set {} on the listener", ownership.text));
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from_code(ec);
    return acceptor;
}

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
constexpr std::size_t max_drained_bytes = 64 * 1024;
// One read of a request: a browser's request for the page, with its headers, takes one.
constexpr std::size_t read_bytes = 4096;
// Beast's number for HTTP/1.1: the version of a response to a request that was not read whole.
constexpr unsigned http_1_1 = 11;

// Live connections, and the signal that the last one has ended once draining began.
class ConnectionCount {
public:
    explicit ConnectionCount(const Executor& executor) : all_closed_(executor) {}

    class Slot {
    public:
        explicit Slot(std::shared_ptr<ConnectionCount> owner) : owner_(std::move(owner)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->remove();
        }

    private:
        std::shared_ptr<ConnectionCount> owner_;
    };

    static std::optional<Slot> try_add(const std::shared_ptr<ConnectionCount>& self, std::size_t cap) {
        std::lock_guard lock(self->mutex_);
        if (self->active_ >= cap) return std::nullopt;
        ++self->active_;
        return Slot(self);
    }

    awaitable<void> drain() {
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
            if (active_ == 0) all_closed_.fire();
        }
        co_await all_closed_.wait();
    }

private:
    void remove() {
        std::lock_guard lock(mutex_);
        --active_;
        if (draining_ && active_ == 0) all_closed_.fire();
    }

    std::mutex mutex_;
    std::size_t active_ = 0;
    bool draining_ = false;
    Latch all_closed_;
};

// The view of the panel reloads itself once per page the panel shows, no more often.
static_assert(std::chrono::seconds(panel_view_refresh_secs) == default_page_interval);

// What the connections of one thread share from request to request; not synchronised.
struct ThreadCaches {
    HttpDateCache dates;
    PageCaches pages;
};

// One client's connection, from accept to close. The accept loop hands the socket and a slot
// of the ConnectionCount to session(), whose frame owns both, and this, until the last of the
// three coroutines below has ended; the slot, held that long, keeps the server's drain waiting
// through the linger too. The three race in session(), all on the connection's one thread or
// strand, so none needs a lock; the first to end cancels the other two:
// - serve_requests owns the socket's reads and writes: it waits for a request's first byte
//   (await_request_start, the only time `idle` is true), reads the request whole, sends the
//   response, and repeats; at the end (the client's or a rejection's Connection: close, a stop)
//   it half-closes, reads away what the client still sends for the linger (close_gracefully),
//   and closes the socket. A client that goes, or a deadline that passes, ends it at once.
// - enforce_deadlines owns the timer: it cancels the read or write under way once `deadline`,
//   which serve_requests sets for each wait, has passed.
// - cancel_idle_when_stopped owns the wait on the server's token: when the server stops it
//   cancels the socket only while the connection is idle, so that a request in flight is still
//   served (with Connection: close), and then waits to be cancelled itself. One wait on the
//   token per connection, not one raced in every idle wait, which cost each request a wake-up
//   of the tasks' thread that owns the token.
struct Connection {
    tcp::socket socket;
    // Bytes read and not yet parsed, which may be the next request's start: the header's bound
    // and one more read.
    boost::beast::flat_buffer buffer;
    DeadlineWatch deadline;                // of the reads or writes under way
    asio::steady_timer timer;              // enforce_deadlines' own
    std::shared_ptr<ThreadCaches> caches;  // shared only within one thread
    std::string head;                      // the response header being sent; kept to reuse its storage
    bool immediate_writes = false;         // the socket is non-blocking: a write may be tried at once
    bool idle = false;                     // waiting for the first byte of a request
};

bool has_pending_bytes(Connection& c) {
    error_code ec;
    const std::size_t pending = c.socket.available(ec);
    return !ec && pending > 0;
}

// Cancels the connection's reads and writes once their deadline passes, for as long as the
// connection lives; when to look is the DeadlineWatch's. Every deadline the connection sets
// lies at least the shortest of its timeouts ahead, which the watch's contract asks.
awaitable<void> enforce_deadlines(Connection& c) {
    for (;;) {
        const DeadlineWatch::Step step = c.deadline.check(Clock::now());
        if (step.cancel_now) {
            error_code ignored;
            c.socket.cancel(ignored);
        }
        c.timer.expires_at(step.wake_at);
        const auto [ec] = co_await c.timer.async_wait(as_result);
        if (ec) co_return;  // the connection is done
    }
}

// Waits for the first bytes of the next request and reads them into the buffer, where the
// request's parser finds them; reading rather than waiting for readability saves the system
// call that re-arms the socket's readiness for every wait. False when the connection should
// be closed: idle too long, failed or closed by the client, or the server is stopping and
// nothing has arrived yet (bytes that have arrived make a request in flight, which is still
// served).
awaitable<bool> await_request_start(Connection& c, const CancellationToken& token, Clock::duration idle_timeout) {
    if (token.cancelled()) co_return has_pending_bytes(c);
    c.deadline.set(Clock::now() + idle_timeout);
    c.idle = true;
    const auto room = c.buffer.prepare(std::min(c.buffer.max_size() - c.buffer.size(), read_bytes));
    const auto [ec, n] = co_await c.socket.async_read_some(room, as_result);
    c.idle = false;
    c.buffer.commit(n);
    if (ec) {
        co_return ec == asio::error::operation_aborted && !c.deadline.expired() && token.cancelled() &&
            has_pending_bytes(c);
    }
    co_return n > 0;
}

// When the server stops, ends the connection's idle wait, if it is in one; then waits until
// the connection is done (see Connection).
awaitable<void> cancel_idle_when_stopped(Connection& c, const CancellationToken& token) {
    co_await token.wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (c.idle) {
        error_code ignored;
        c.socket.cancel(ignored);
    }
    asio::steady_timer until_done(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await until_done.async_wait(as_result);
}

// Reads one request whole by the deadline; the body is read in chunks and thrown away.
awaitable<ReadOutcome> read_request(Connection& c, RequestReader& reader, Clock::time_point deadline) {
    c.deadline.set(deadline);
    error_code refused;
    while (!reader.parse_header(c.buffer, refused)) {
        // The buffer holds the header's bound and one more read, so there is room for this one.
        const auto room = c.buffer.prepare(std::min(c.buffer.max_size() - c.buffer.size(), read_bytes));
        const auto [ec, n] = co_await c.socket.async_read_some(room, as_result);
        c.buffer.commit(n);
        if (ec) co_return ReadOutcome::Dropped;  // the client went, or the deadline passed
    }
    if (refused) co_return classify_read_error(refused);

    RequestParser& parser = reader.parser();
    std::array<char, 4096> scratch;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        const auto [ec, n] = co_await http::async_read(c.socket, c.buffer, parser, as_result);
        if (ec && ec != http::error::need_buffer)
            co_return c.deadline.expired() ? ReadOutcome::Dropped : classify_read_error(ec);
    }
    co_return ReadOutcome::Request;
}

// Header and body in one gather write, the page sent from where it was composed; a Beast
// message cost a field list and a serializer per request.
awaitable<bool> send_response(Connection& c, WebResponse response, unsigned version, bool keep_alive,
                              Clock::duration timeout) {
    write_response_head(c.head, response, version, keep_alive, c.caches->dates.at(std::chrono::system_clock::now()));
    const std::string_view body = body_to_send(response);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
    // A response usually fits the socket's send buffer whole: written at once, it costs no
    // asynchronous operation and no trip through the loop's queue. The socket is non-blocking,
    // so a full buffer only leaves the rest to the asynchronous write.
    std::size_t sent = 0;
    if (c.immediate_writes) {
        error_code ec;
        sent = c.socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) sent = 0;
        else if (ec) co_return false;
    }
    for (auto& buffer : buffers) {
        const std::size_t taken = std::min(sent, buffer.size());
        buffer += taken;
        sent -= taken;
    }
    if (asio::buffer_size(buffers) == 0) co_return true;
    c.deadline.set(Clock::now() + timeout);
    const auto [write_ec, n] = co_await asio::async_write(c.socket, buffers, as_result);
    co_return !write_ec;
}

// Half-closes, then reads away what the client still sends for a short while: closing with
// unread input would reset the connection and could destroy the response in flight.
awaitable<void> close_gracefully(Connection& c, Clock::duration linger) {
    // The linger may be shorter than enforce_deadlines can keep: it has a timer of its own.
    c.deadline.clear();
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(c.socket.get_executor(), linger);
    std::array<char, 2048> scratch;
    for (std::size_t drained = 0; !ec && drained < max_drained_bytes;) {
        auto read = co_await (c.socket.async_read_some(asio::buffer(scratch), as_result) ||
                              timer.async_wait(as_result));
        if (read.index() == 1) break;
        std::size_t n = 0;
        std::tie(ec, n) = std::get<0>(read);
        drained += n;
    }
    c.socket.close(ec);
}

awaitable<void> serve_requests(Connection& c, const Router& routes, const CancellationToken& token,
                               const ServerLimits& limits) {
    for (;;) {
        if (c.buffer.size() == 0 && !co_await await_request_start(c, token, limits.idle_timeout)) co_return;

        RequestReader reader(limits.header_limit, limits.body_limit);
        const ReadOutcome outcome = co_await read_request(c, reader, Clock::now() + limits.request_timeout);
        if (outcome == ReadOutcome::Dropped) co_return;
        if (outcome != ReadOutcome::Request) {
            if (co_await send_response(c, empty_response(rejection_status(outcome)), http_1_1, false,
                                       limits.request_timeout))
                co_await close_gracefully(c, limits.close_linger);
            co_return;
        }

        const auto& request = reader.parser().get();
        const bool keep_alive = request.keep_alive() && !token.cancelled();
        // A poisoned snapshot lock throws out of here: the connection closes without a response.
        WebResponse response = routes.route(request.method_string(), request.target(), c.caches->pages, Clock::now());
        if (!co_await send_response(c, std::move(response), request.version(), keep_alive, limits.request_timeout))
            co_return;
        if (!keep_alive) {
            co_await close_gracefully(c, limits.close_linger);
            co_return;
        }
    }
}

// A branch that throws would not end the race in session(): the fault is carried out of it.
awaitable<std::exception_ptr> serve_requests_caught(Connection& c, const Router& routes, const CancellationToken& token,
                                                    const ServerLimits& limits) {
    try {
        co_await serve_requests(c, routes, token, limits);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

awaitable<void> session(tcp::socket socket, ConnectionCount::Slot slot, std::shared_ptr<ThreadCaches> caches,
                        Router routes, CancellationToken token, ServerLimits limits) {
    (void)slot;  // held until the connection ends
    const auto executor = socket.get_executor();
    // For send_response's immediate write; asynchronous operations do not mind either way.
    error_code ec;
    socket.non_blocking(true, ec);
    Connection c{std::move(socket),
                 boost::beast::flat_buffer(limits.header_limit + read_bytes),
                 DeadlineWatch(std::min(limits.idle_timeout, limits.request_timeout)),
                 asio::steady_timer(executor),
                 std::move(caches),
                 std::string(),
                 !ec};
    auto ended = co_await (serve_requests_caught(c, routes, token, limits) || cancel_idle_when_stopped(c, token) ||
                           enforce_deadlines(c));
    if (ended.index() == 0 && std::get<0>(ended)) std::rethrow_exception(std::get<0>(ended));
}

void report_session_end(std::exception_ptr error) {
    if (error) report_escaped_exception(error);
}

awaitable<void> accept_loop(tcp::acceptor acceptor, Router routes, CancellationToken token, ServerLimits limits,
                            std::size_t cap, std::vector<Executor> loops) {
    const Executor io = acceptor.get_executor();
    // A loop of its own runs on one thread, which orders a connection's handlers as a strand
    // would; the shared loop needs the strand.
    const bool own_loops = !loops.empty();
    if (!own_loops) loops.push_back(io);
    // Caches per loop thread; connections on strands of the shared loop run on any of its
    // threads, so each of them has caches of its own.
    const auto new_caches = [&routes] {
        return std::make_shared<ThreadCaches>(ThreadCaches{HttpDateCache(), routes.page_caches()});
    };
    std::vector<std::shared_ptr<ThreadCaches>> loop_caches;
    if (own_loops) {
        for (std::size_t i = 0; i < loops.size(); ++i) loop_caches.push_back(new_caches());
    }
    auto connections = std::make_shared<ConnectionCount>(io);
    // Repeats of one failure (descriptors exhausted, say) would flood the log.
    CollapsingLog log(limits.repeat_report_every);
    for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
        const Executor connection = own_loops ? loops[next] : Executor(asio::make_strand(loops[next]));
        auto accepted = co_await (acceptor.async_accept(connection, as_result) || token.wait());
        if (accepted.index() == 1) break;
        auto [ec, socket] = std::get<0>(std::move(accepted));
        if (ec) {
            if (token.cancelled()) break;
            log.error("web mirror cannot accept a connection: {}", ec.message());
            if (co_await sleep_unless_cancelled(token, accept_retry_pause)) break;
            continue;
        }
        log.note_success();
        auto slot = ConnectionCount::try_add(connections, cap);
        if (!slot) continue;  // over the cap: the socket closes as it goes out of scope
        const Executor strand = socket.get_executor();
        auto caches = own_loops ? loop_caches[next] : new_caches();
        asio::co_spawn(strand, session(std::move(socket), std::move(*slot), std::move(caches), routes, token, limits),
                       report_session_end);
    }
    error_code ignored;
    acceptor.close(ignored);
    co_await connections->drain();
}

}  // namespace

awaitable<void> serve(tcp::acceptor acceptor, SnapshotHandle snapshot, CancellationToken token, ServerLimits limits,
                      std::vector<Executor> connection_loops) {
    const std::size_t cap = limits.max_connections ? *limits.max_connections : platform::http_connection_cap();
    const Executor io = acceptor.get_executor();
    // The accept loop races its waits, which needs a strand on a multi-threaded runtime.
    co_await asio::co_spawn(asio::make_strand(io),
                            accept_loop(std::move(acceptor), router(std::move(snapshot), Clock::now()),
                                        std::move(token), limits, cap, std::move(connection_loops)),
                            asio::use_awaitable);
}

}  // namespace velmora
