/*
 * Serves one rendered page over HTTP/1.x until a token is cancelled. bind_listener makes the
 * acceptor that serve takes over. The accept loop gives each socket its own strand, a counted slot
 * and a session coroutine, which reads a request, routes it and writes the response, repeating
 * while keep-alive holds. Every wait on a connection is raced against that connection's single
 * timer, so its waits must follow one another. After cancellation no more sockets are accepted,
 * requests in flight are finished, and serve returns once the last slot is released.
 */
#include "web.hpp"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logging.hpp"
#include "page.hpp"
#include "panic.hpp"
#include "platform/limits.hpp"

namespace velmora {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Used where the status says everything. The empty body still gets a Content-Length of 0 in
// send_response, so a client on a kept-alive connection knows where the response ends.
WebResponse empty_response(unsigned status) {
    WebResponse response;
    response.status = status;
    return response;
}

}  // namespace

// Renders the page anew on every call. HEAD goes through here as well, so it reports the length
// that a GET at that moment would have.
WebResponse index(const WebState& state) {
    WebResponse response;
    response.headers.emplace_back("content-type", "text/html; charset=utf-8");
    response.body = render_index(*state.snapshot);
    return response;
}

WebResponse Router::route(std::string_view method, std::string_view target) const {
    // Without a '?' find gives npos and substr keeps the whole target; "/?a=1" is cut to "/". The
    // path is tested before the method, so a POST to "/x" gets 404 and a POST to "/" gets 405.
    if (target.substr(0, target.find('?')) != "/") return empty_response(404);
    if (method == "GET") return index(state_);
    if (method == "HEAD") {
        WebResponse response = index(state_);
        // The body stays in the response: send_response needs its size for the header and then
        // leaves the bytes out.
        response.omit_body = true;
        return response;
    }
    WebResponse response = empty_response(405);
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
}

Router router(SnapshotHandle snapshot) { return Router(WebState{std::move(snapshot)}); }

Result<tcp::acceptor> bind_listener(const Executor& executor, std::uint16_t port) {
    // The acceptor's endpoint constructor would set SO_REUSEADDR; no option is wanted here.
    const tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    // Opened without an endpoint, so each step is separate and runs only if the one before it
    // succeeded; ec therefore holds the first failure. IPV6_V6ONLY is left alone too, so whether
    // IPv4 clients are accepted follows the system's default.
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from_code(ec);
    return acceptor;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Keeps a lasting accept failure from turning the accept loop into a busy loop.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
// Tested before each read in close_gracefully, so the last read may pass it by up to 2047 bytes.
constexpr std::size_t max_drained_bytes = 64 * 1024;

// Live connections, and the signal that the last one has ended once draining began.
class ConnectionCount {
public:
    explicit ConnectionCount(const Executor& executor) : all_closed_(executor) {}

    // Owns one unit of the count. A moved-from slot has a null owner_, so the unit is given back
    // exactly once however often the slot is moved. The shared pointer keeps the counter alive
    // until the last slot is gone.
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

    // Test and increment share one lock, so the count can't pass the cap; a cap of 2 with 2 active
    // gives none. The temporary Slot dies while the mutex is held, which is harmless only because
    // it has been moved from: otherwise its destructor would call remove and lock the mutex again.
    static std::optional<Slot> try_add(const std::shared_ptr<ConnectionCount>& self, std::size_t cap) {
        std::lock_guard lock(self->mutex_);
        if (self->active_ >= cap) return std::nullopt;
        ++self->active_;
        return Slot(self);
    }

    awaitable<void> drain() {
        {
            // Setting draining_ and reading active_ under one lock leaves no gap: either the count
            // is already 0 here, or the remove that brings it to 0 sees draining_. The block ends
            // before the co_await, so the mutex isn't held while suspended.
            std::lock_guard lock(mutex_);
            draining_ = true;
            if (active_ == 0) all_closed_.cancel();
        }
        co_await all_closed_.wait();
    }

private:
    // The count may reach 0 many times in normal service; only a 0 after draining began is the
    // end.
    void remove() {
        std::lock_guard lock(mutex_);
        --active_;
        if (draining_ && active_ == 0) all_closed_.cancel();
    }

    std::mutex mutex_;
    std::size_t active_ = 0;
    bool draining_ = false;
    CancellationToken all_closed_;
};

// The buffer outlives single requests because a read may bring in the start of the next one. The
// timer's expiry is set anew for each phase.
struct Connection {
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    asio::steady_timer timer;
};

// Dropped means closing without a response; the last three are answered with an error status
// first.
enum class ReadOutcome { Request, Dropped, HeaderTooLarge, BodyTooLarge, BadRequest };

// Beast's limit and end-of-stream codes share one category with its parse errors, so they must be
// picked out before the category test, which would turn them all into BadRequest.
ReadOutcome classify_read_error(const error_code& ec) {
    if (ec == http::error::header_limit) return ReadOutcome::HeaderTooLarge;
    if (ec == http::error::body_limit) return ReadOutcome::BodyTooLarge;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return ReadOutcome::Dropped;
    // Any other parser error is malformed input; socket errors mean the client is gone.
    if (ec.category() == make_error_code(http::error::bad_method).category()) return ReadOutcome::BadRequest;
    return ReadOutcome::Dropped;
}

// Called only for outcomes that get an error response, so the default stands for BadRequest.
unsigned status_for(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::HeaderTooLarge: return 431;
        case ReadOutcome::BodyTooLarge: return 413;
        default: return 400;
    }
}

// Waits for the first byte of the next request without consuming anything. False when the
// connection should be closed: idle too long, failed, or the server is stopping and nothing
// has arrived yet (bytes that have arrived make a request in flight, which is still served).
awaitable<bool> await_request_start(Connection& c, const CancellationToken& token, Clock::duration idle_timeout) {
    c.timer.expires_after(idle_timeout);
    // The index of the result tells who won: 0 the socket, 1 the timer, 2 the token. A closed peer
    // also makes the socket readable; read_request then meets the end of the stream and reports
    // Dropped.
    auto outcome = co_await (c.socket.async_wait(tcp::socket::wait_read, as_result) || c.timer.async_wait(as_result) ||
                             token.wait());
    if (outcome.index() == 0) co_return !std::get<0>(std::get<0>(outcome));
    if (outcome.index() == 1) co_return false;
    error_code ec;
    const std::size_t pending = c.socket.available(ec);
    co_return !ec && pending > 0;
}

// Reads one request whole by the deadline; the body is read in chunks and thrown away.
awaitable<ReadOutcome> read_request(Connection& c, http::request_parser<http::buffer_body>& parser,
                                    Clock::time_point deadline) {
    // One absolute deadline covers header and body. It isn't moved between chunks, so a client
    // sending a byte at a time gains no extra time.
    c.timer.expires_at(deadline);
    auto header = co_await (http::async_read_header(c.socket, c.buffer, parser, as_result) ||
                            c.timer.async_wait(as_result));
    if (header.index() == 1) co_return ReadOutcome::Dropped;
    if (const auto [ec, n] = std::get<0>(header); ec) co_return classify_read_error(ec);

    std::array<char, 4096> scratch;
    while (!parser.is_done()) {
        // Beast advances these as it fills the buffer, so they are reset for each round.
        // need_buffer only says that scratch is full: a body of 10000 bytes takes rounds of 4096,
        // 4096 and 1808. A request without a body skips the loop.
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto chunk = co_await (http::async_read(c.socket, c.buffer, parser, as_result) || c.timer.async_wait(as_result));
        if (chunk.index() == 1) co_return ReadOutcome::Dropped;
        const auto [ec, n] = std::get<0>(chunk);
        if (ec && ec != http::error::need_buffer) co_return classify_read_error(ec);
    }
    co_return ReadOutcome::Request;
}

template <class Body>
awaitable<bool> write_message(Connection& c, http::response<Body>& message, Clock::duration timeout) {
    // Replaces the request's deadline with a fresh one for the response. After a false result part
    // of the message may have been sent, so the connection can't be used again.
    c.timer.expires_after(timeout);
    auto written = co_await (http::async_write(c.socket, message, as_result) || c.timer.async_wait(as_result));
    co_return written.index() == 0 && !std::get<0>(std::get<0>(written));
}

template <class Body>
void fill_head(http::response<Body>& message, const WebResponse& response, bool keep_alive) {
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.keep_alive(keep_alive);
}

awaitable<bool> send_response(Connection& c, WebResponse response, unsigned version, bool keep_alive,
                              Clock::duration timeout) {
    const auto status = static_cast<http::status>(response.status);
    if (response.omit_body) {
        http::response<http::empty_body> message(status, version);
        fill_head(message, response, keep_alive);
        // Set by hand because the empty body would count as 0: for a page of 5000 bytes, HEAD
        // announces 5000 and sends none.
        message.content_length(response.body.size());
        co_return co_await write_message(c, message, timeout);
    }
    // Only the body is moved out; the headers in response are still whole for fill_head.
    http::response<http::string_body> message(status, version, std::move(response.body));
    fill_head(message, response, keep_alive);
    message.prepare_payload();
    co_return co_await write_message(c, message, timeout);
}

// Half-closes, then reads away what the client still sends for a short while: closing with
// unread input would reset the connection and could destroy the response in flight.
awaitable<void> close_gracefully(Connection& c, Clock::duration linger) {
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.timer.expires_after(linger);
    std::array<char, 2048> scratch;
    // The timer was set once, so linger bounds all the reads together. The client's end of stream
    // arrives as an error in ec and ends the loop; a failed shutdown skips it.
    for (std::size_t drained = 0; !ec && drained < max_drained_bytes;) {
        auto read = co_await (c.socket.async_read_some(asio::buffer(scratch), as_result) ||
                              c.timer.async_wait(as_result));
        if (read.index() == 1) break;
        std::size_t n = 0;
        std::tie(ec, n) = std::get<0>(read);
        drained += n;
    }
    c.socket.close(ec);
}

// Everything is taken by value because the coroutine runs on after accept_loop has moved to the
// next socket; references would dangle.
awaitable<void> session(tcp::socket socket, ConnectionCount::Slot slot, Router routes, CancellationToken token,
                        ServerLimits limits) {
    (void)slot;  // held until the connection ends
    const auto executor = socket.get_executor();
    // The buffer may hold more than the largest allowed header, so the parser's own limit,
    // answered with 431, is met before the buffer runs out.
    Connection c{std::move(socket), boost::beast::flat_buffer(limits.header_limit + 4096), asio::steady_timer(executor)};
    for (;;) {
        // Bytes left from the last read are already the next request. Waiting on the socket for
        // them could last until the idle timeout.
        if (c.buffer.size() == 0 && !co_await await_request_start(c, token, limits.idle_timeout)) co_return;

        // A Beast parser handles one message, so each request gets a new one.
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        parser.body_limit(limits.body_limit);
        const ReadOutcome outcome = co_await read_request(c, parser, Clock::now() + limits.request_timeout);
        if (outcome == ReadOutcome::Dropped) co_return;
        if (outcome != ReadOutcome::Request) {
            // After a failed parse the version may be unknown, hence 11 for HTTP/1.1, and the
            // start of a next request can't be found, hence no keep-alive.
            if (co_await send_response(c, empty_response(status_for(outcome)), 11, false, limits.request_timeout))
                co_await close_gracefully(c, limits.close_linger);
            co_return;
        }

        const auto& request = parser.get();
        // Once stopping, the response itself tells the client that the connection closes.
        const bool keep_alive = request.keep_alive() && !token.cancelled();
        // A poisoned snapshot lock throws out of here: the connection closes without a response.
        WebResponse response = routes.route(request.method_string(), request.target());
        if (!co_await send_response(c, std::move(response), request.version(), keep_alive, limits.request_timeout))
            co_return;
        if (!keep_alive) {
            co_await close_gracefully(c, limits.close_linger);
            co_return;
        }
    }
}

void report_session_end(std::exception_ptr error) {
    if (error) report_escaped_exception(error);
}

awaitable<void> accept_loop(tcp::acceptor acceptor, Router routes, CancellationToken token, ServerLimits limits,
                            std::size_t cap) {
    const Executor io = acceptor.get_executor();
    auto connections = std::make_shared<ConnectionCount>(io);
    std::string last_failure;
    for (;;) {
        // The new socket gets its own strand because its session races operations too; separate
        // strands let sessions run in parallel.
        auto accepted = co_await (acceptor.async_accept(Executor(asio::make_strand(io)), as_result) || token.wait());
        if (accepted.index() == 1) break;
        auto [ec, socket] = std::get<0>(std::move(accepted));
        if (ec) {
            // A failure that coincides with the stop is neither logged nor retried.
            if (token.cancelled()) break;
            // Repeats of one failure (descriptors exhausted, say) would flood the log.
            if (ec.message() != last_failure) {
                last_failure = ec.message();
                log_error("web mirror cannot accept a connection: {}", last_failure);
            }
            if (co_await sleep_unless_cancelled(token, accept_retry_pause)) break;
            continue;
        }
        // After a success the same failure counts as new and is logged again.
        last_failure.clear();
        auto slot = ConnectionCount::try_add(connections, cap);
        if (!slot) continue;  // over the cap: the socket closes as it goes out of scope
        // Taken beforehand because the arguments below are evaluated in no fixed order and one of
        // them moves the socket.
        const Executor strand = socket.get_executor();
        asio::co_spawn(strand, session(std::move(socket), std::move(*slot), routes, token, limits),
                       report_session_end);
    }
    error_code ignored;
    // Closed before draining, so that new clients don't queue on a listener nobody accepts from.
    acceptor.close(ignored);
    co_await connections->drain();
}

}  // namespace

// A limit given by the caller wins over the platform's cap. Awaiting the spawned loop keeps serve
// suspended until all connections have ended, and passes on an exception from the loop.
awaitable<Status> serve(tcp::acceptor acceptor, SnapshotHandle snapshot, CancellationToken token, ServerLimits limits) {
    if (!acceptor.is_open()) co_return Error("the listener is not open");
    const std::size_t cap = limits.max_connections ? *limits.max_connections : platform::http_connection_cap();
    const Executor io = acceptor.get_executor();
    // The accept loop races its waits, which needs a strand on a multi-threaded runtime.
    co_await asio::co_spawn(asio::make_strand(io),
                            accept_loop(std::move(acceptor), router(std::move(snapshot)), std::move(token), limits, cap),
                            asio::use_awaitable);
    co_return Status{};
}

}  // namespace velmora
