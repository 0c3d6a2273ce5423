// velmora-manager-sim: plays the plant manager on loopback, for the demo and the end-to-end
// tests. Serves the vehicle queue as a Server-Sent Events stream: every client gets the
// current queue at once, then every change. The queue evolves on its own from a seed, or is
// replayed from a script file.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli_support.hpp"
#include "event_script.hpp"
#include "platform/text.hpp"
#include "queue_sim.hpp"

namespace velmora::tools {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// With this token an asynchronous call hands its error code back as a value instead of throwing,
// so a client that disconnects is an ordinary branch in the coroutines below.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view stream_path = "/stream";
constexpr auto request_timeout = std::chrono::seconds(10);
constexpr auto stop_grace = std::chrono::milliseconds(500);
// A client this far behind is not reading; it is dropped rather than buffered without end.
constexpr std::size_t max_pending_events = 1000;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 7779;
    double pace_s = 3.0;
    std::string layout = "board";
    std::uint64_t seed = 0;
    bool seeded = false;
    std::string script;
    double script_interval_s = 0.0;
    double heartbeat_s = 15.0;
};

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    // The message is formatted first and then passed as an argument, so braces inside an error
    // text or a file name are not taken for placeholders.
    fmt::print(stderr, "velmora-manager-sim: {}\n", fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stderr);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A blank line ends an event, so data has to be a single line: a newline inside it would break the
// event apart. Script lines and the serialized queue both meet this.
std::string sse_event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

// Reports an exception that escaped a coroutine; the rest of the server carries on.
auto report_fault(std::string what) {
    // Used as a co_spawn completion handler, which gets a null pointer when the coroutine ended
    // normally. The text is held by value because the handler runs long after the caller's string
    // is gone.
    return [what = std::move(what)](std::exception_ptr fault) {
        if (!fault) return;
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            say("internal fault in {}: {}", what, e.what());
        } catch (...) {
            say("internal fault in {}", what);
        }
    };
}

// One client connection, shared by the coroutines that serve it. They meet in the outbox and two
// flags: closing lets pump send what is queued and end the stream properly, while gone means the
// socket is already closed. While pump is running, a change to any of these needs a nudge, or it
// goes unnoticed until the next heartbeat.
struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)), wake(socket.get_executor()) {}

    void nudge() { wake.cancel(); }
    // Closing the socket makes pending reads and writes fail, which ends watch_peer and pump. The
    // session stays in the hub's set, so the hub can call this while looping over that set; serve
    // detaches it later.
    void drop() {
        gone = true;
        error_code ec;
        socket.close(ec);
        nudge();
    }

    tcp::socket socket;
    asio::steady_timer wake;  // cancelled whenever there is something to do
    std::deque<std::string> outbox;
    std::string peer;
    bool closing = false;
    bool gone = false;
};

using SessionPtr = std::shared_ptr<Session>;

// Holds the open streams and the latest event. One thread runs the event loop and the methods that
// touch the set do not suspend, so no lock is needed. A co_await added inside a loop over
// sessions_ would let attach or detach change the set in the middle of it.
class Hub {
public:
    // The timer serves as a signal, not a clock: set to the end of time, it completes when attach
    // cancels it.
    explicit Hub(const asio::any_io_executor& executor) : first_client_(executor) {
        first_client_.expires_at(Clock::time_point::max());
    }

    void attach(const SessionPtr& session) {
        sessions_.insert(session);
        // Queued before pump starts, so no nudge is needed. A script has no current event before
        // its first one; the client that starts it gets that from publish.
        if (current_) session->outbox.push_back(*current_);
        if (!had_client_) {
            had_client_ = true;
            // The waiting coroutine resumes from the event loop, not inside cancel, so the session
            // is fully attached by the time the next event is published.
            first_client_.cancel();
        }
    }

    void detach(const SessionPtr& session) { sessions_.erase(session); }

    // The document becomes the current queue and goes to every open stream. Gives the number
    // of streams reached.
    std::size_t publish(std::string_view data) {
        // Kept even when no stream is open, so a client that connects later starts from the newest
        // event, without those it missed.
        current_ = sse_event(data);
        std::size_t reached = 0;
        for (const auto& session : sessions_) reached += deliver(*session, *current_) ? 1 : 0;
        return reached;
    }

    // Only asks the streams to end; each pump still writes what its outbox holds. Clients that
    // attach afterwards are not affected.
    void close_all() {
        for (const auto& session : sessions_) {
            session->closing = true;
            session->nudge();
        }
    }

    awaitable<void> first_client() {
        // The flag has to be checked first: cancel wakes only waits that are already pending, so a
        // wait begun after the first client came would not end.
        if (!had_client_) co_await first_client_.async_wait(as_result);
    }

private:
    static bool deliver(Session& session, const std::string& event) {
        if (session.gone || session.closing) return false;
        // The event being written has already left the outbox. With one in flight, 1000 more can
        // wait, and the next one drops the client.
        if (session.outbox.size() >= max_pending_events) {
            say("dropping {}: it has not read the last {} events", session.peer, max_pending_events);
            session.drop();
            return false;
        }
        session.outbox.push_back(event);
        session.nudge();
        return true;
    }

    std::set<SessionPtr> sessions_;
    std::optional<std::string> current_;
    bool had_client_ = false;
    asio::steady_timer first_client_;
};

// Reads only to notice the client leaving; whatever it sends is thrown away. Without this, a lost
// client would stay attached until a write failed. The pointer is taken by value, so the session
// lives until this coroutine ends, even if serve has returned.
awaitable<void> watch_peer(SessionPtr session) {
    std::array<char, 1024> scratch;
    for (;;) {
        auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(scratch), as_result);
        if (ec) break;
    }
    session->drop();
}

// Writes the queued events, each as its own chunk, and a heartbeat comment when idle.
awaitable<void> pump(SessionPtr session, Clock::duration heartbeat) {
    for (;;) {
        if (session->outbox.empty() && !session->closing && !session->gone) {
            session->wake.expires_after(heartbeat);
            // A nudge cancels the wait, which shows as an error; no error means a whole heartbeat
            // passed in silence. The timer is set anew before each wait, so an event postpones the
            // ping: with 15 s, one sent at second 14 moves the next ping to about second 29.
            auto [ec] = co_await session->wake.async_wait(as_result);
            if (!ec) session->outbox.push_back(": ping\n\n");
        }
        while (!session->outbox.empty() && !session->gone) {
            // The chunk refers to this string without copying it, so it has to live until the
            // write completes.
            const std::string piece = std::move(session->outbox.front());
            session->outbox.pop_front();
            auto [ec, n] = co_await asio::async_write(session->socket, http::make_chunk(asio::buffer(piece)),
                                                      as_result);
            if (ec) co_return;
        }
        if (session->gone) co_return;
        // The outbox has been emptied by now, so the last chunk follows every queued event. It
        // tells the client that the body is complete and not cut off.
        if (session->closing) {
            co_await asio::async_write(session->socket, http::make_chunk_last(), as_result);
            error_code ec;
            session->socket.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

awaitable<void> reply(Session& session, unsigned version, http::status status, std::string body,
                      std::string_view allow = {}) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::server, "velmora-manager-sim");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!allow.empty()) response.set(http::field::allow, allow);
    response.keep_alive(false);
    response.body() = std::move(body);
    response.prepare_payload();
    co_await http::async_write(session.socket, response, as_result);
    error_code ec;
    session.socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Reads one request under a deadline, answers a wrong path or method in plain text, or else opens
// the stream and stays in pump until it ends. Every normal path finishes with drop, which also
// makes watch_peer stop.
awaitable<void> serve(SessionPtr session, Hub& hub, Clock::duration heartbeat) {
    const auto executor = co_await asio::this_coro::executor;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);

    asio::steady_timer deadline(executor);
    deadline.expires_after(request_timeout);
    // When time runs out, closing the socket fails the pending read and serve takes its error
    // branch. The cancel after the read completes this wait with an error, so the session is left
    // alone.
    deadline.async_wait([session](error_code ec) {
        if (!ec) session->drop();
    });
    auto [read_error, n] = co_await http::async_read(session->socket, buffer, parser, as_result);
    deadline.cancel();
    if (read_error) {
        session->drop();
        co_return;
    }

    const auto& request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());
    // The query is ignored: "/stream?x=1" is compared as "/stream". Without a '?', find gives npos
    // and the whole target is compared.
    if (target.substr(0, target.find('?')) != stream_path) {
        co_await reply(*session, request.version(), http::status::not_found,
                       fmt::format("velmora-manager-sim serves its stream at {}\n", stream_path));
    } else if (request.method() != http::verb::get) {
        co_await reply(*session, request.version(), http::status::method_not_allowed, "only GET\n", "GET");
    } else {
        // The version is fixed at HTTP/1.1 because chunked encoding needs it. Only the header is
        // written here; pump adds the chunks.
        http::response<http::empty_body> response{http::status::ok, 11};
        response.set(http::field::server, "velmora-manager-sim");
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        response.chunked(true);
        http::response_serializer<http::empty_body> serializer{response};
        auto [write_error, written] = co_await http::async_write_header(session->socket, serializer, as_result);
        if (!write_error) {
            hub.attach(session);
            say("stream opened for {}", session->peer);
            // Started only after the request has been read, since two reads at once on one socket
            // would take bytes from each other.
            asio::co_spawn(executor, watch_peer(session), report_fault("watching " + session->peer));
            co_await pump(session, heartbeat);
            hub.detach(session);
            say("stream closed for {}", session->peer);
        }
    }
    session->drop();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, Hub& hub, Clock::duration heartbeat) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        // Stopping closes the acceptor, which completes the pending accept with an error. This
        // test has to come before the one on ec, or the loop would take it for a passing failure
        // and retry forever.
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: let it ease before the next try.
            say("accept failed: {}", ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(as_result);
            continue;
        }
        auto session = std::make_shared<Session>(std::move(socket));
        error_code peer_error;
        const auto peer = session->socket.remote_endpoint(peer_error);
        session->peer = peer_error ? std::string("a client") : endpoint_text(peer);
        asio::co_spawn(executor, serve(session, hub, heartbeat), report_fault("serving " + session->peer));
    }
}

awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(as_result);
}

std::string summary(const QueueSim& sim) {
    return fmt::format("{} orders, plant {}", sim.orders().size(), sim.running() ? "running" : "paused");
}

awaitable<void> evolve(Hub& hub, QueueSim sim, Layout layout, Clock::duration pace) {
    // Sets the current event while no stream is open yet; attach then hands it to the first
    // client, which is why it is logged below as event 1.
    hub.publish(sim.document(layout));
    // The queue starts moving with the first client, so a seeded run looks the same to it
    // however late it connects.
    co_await hub.first_client();
    say("event 1: {}", summary(sim));
    for (std::uint64_t event = 2;;) {
        co_await sleep_for(pace);
        // A step that changes nothing in the queue sends nothing and uses up no event number.
        if (!sim.step()) continue;
        const auto reached = hub.publish(sim.document(layout));
        say("event {}: {} ({} streams)", event++, summary(sim), reached);
    }
}

awaitable<void> replay(Hub& hub, std::vector<ScriptStep> steps, Clock::duration interval) {
    co_await hub.first_client();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        switch (step.kind) {
        case ScriptStep::Kind::Event: {
            const auto reached = hub.publish(step.data);
            say("line {}: event sent to {} streams", step.line, reached);
            // There is no wait after the last step: three events at 2 s wait twice. An interval of
            // 0 skips the wait altogether.
            if (interval.count() > 0 && i + 1 < steps.size()) co_await sleep_for(interval);
            break;
        }
        case ScriptStep::Kind::Close:
            say("line {}: closing every stream", step.line);
            // Streams marked here refuse later events. The next event in the script reaches only
            // clients that attached since, and becomes the first thing later ones receive.
            hub.close_all();
            break;
        case ScriptStep::Kind::Sleep: co_await sleep_for(seconds(step.seconds)); break;
        }
    }
    say("script done; the stream stays open");
}

std::optional<asio::ip::address> resolve_host(asio::io_context& io, const std::string& host) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    // A literal address needs no lookup. The lookup below blocks, which is possible because the
    // event loop is not running yet, and only its first result is used: a name with several
    // addresses is served on one of them.
    if (!ec) return address;
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
    if (ec || results.empty()) return std::nullopt;
    return results.begin()->endpoint().address();
}

std::optional<tcp::acceptor> listen(asio::io_context& io, const tcp::endpoint& endpoint, error_code& ec) {
    tcp::acceptor acceptor(io);
    // Each step runs only if those before it worked, so ec keeps the first failure for the
    // caller's message.
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // A quick restart should not wait for old connections to time out. On Windows the same
    // option would let a second server take the port silently, so it is left off there.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

void warn_about_invalid_json(const std::vector<ScriptStep>& steps) {
    for (const auto& step : steps) {
        if (step.kind != ScriptStep::Kind::Event) continue;
        error_code ec;
        boost::json::parse(step.data, ec);
        if (ec) say("line {} is not valid JSON ({}); it is sent as it stands", step.line, ec.message());
    }
}

int run(const Options& options) {
    std::vector<ScriptStep> steps;
    // The script is loaded before the port is opened, so an unreadable one ends the run with
    // status 1 before any client can connect.
    if (!options.script.empty()) {
        auto loaded = load_script(platform::path_from_utf8(options.script));
        if (!loaded) {
            say("{}", loaded.error().full_text());
            return 1;
        }
        steps = std::move(*loaded);
        warn_about_invalid_json(steps);
    }

    asio::io_context io(1);
    const auto address = resolve_host(io, options.host);
    if (!address) {
        say("cannot resolve --host {}", options.host);
        return 1;
    }
    error_code ec;
    auto acceptor = listen(io, tcp::endpoint(*address, options.port), ec);
    if (!acceptor) {
        say("cannot listen on {}: {}", endpoint_text(tcp::endpoint(*address, options.port)), ec.message());
        return 1;
    }

    Hub hub(io.get_executor());
    const auto heartbeat = seconds(options.heartbeat_s);
    asio::co_spawn(io, accept_loop(*acceptor, hub, heartbeat), report_fault("the accept loop"));

    // The address is read back from the acceptor because with port 0 the system has chosen the
    // port.
    const auto url = fmt::format("http://{}{}", endpoint_text(acceptor->local_endpoint()), stream_path);
    if (!options.script.empty()) {
        // The step count is read here, before the steps are moved into the coroutine.
        say("serving {} (script {}, {} steps; it starts with the first client)", url, options.script, steps.size());
        asio::co_spawn(io, replay(hub, std::move(steps), seconds(options.script_interval_s)),
                       report_fault("the script"));
    } else {
        // A random seed is printed as well, so that the same run can be repeated with --seed.
        const std::uint64_t seed = options.seeded ? options.seed : std::random_device{}();
        const auto layout = options.layout == "interim" ? Layout::Interim : Layout::Board;
        say("serving {} ({} layout, seed {}, a change every {} s from the first client)", url, options.layout, seed,
            options.pace_s);
        asio::co_spawn(io, evolve(hub, QueueSim(seed), layout, seconds(options.pace_s)), report_fault("the queue"));
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer grace(io);
    // The simulated queue evolves without end, so io.run would not return by itself. Closing the
    // acceptor ends accept_loop, close_all lets the streams finish, and 500 ms later the loop is
    // stopped whether they have or not. The captured references stay valid because run waits in
    // io.run.
    signals.async_wait([&](error_code error, int) {
        if (error) return;
        say("stopping");
        error_code ignored;
        acceptor->close(ignored);
        hub.close_all();
        grace.expires_after(stop_grace);
        grace.async_wait([&io](error_code) { io.stop(); });
    });
    io.run();
    return 0;
}

int parse_and_run(const std::vector<std::string>& args) {
    Options options;
    CLI::App app{"velmora-manager-sim \xE2\x80\x94 plays the plant manager: serves the vehicle queue as a "
                 "Server-Sent Events stream"};
    app.name("velmora-manager-sim");
    app.set_version_flag("-V,--version", "velmora-manager-sim " VELMORA_VERSION);
    app.add_option("--host", options.host, "Address to listen on")->type_name("HOST")->capture_default_str();
    app.add_option("--port", options.port, "TCP port; 0 picks a free one")
        ->type_name("PORT")
        ->transform(decimal_digits())
        ->capture_default_str();
    auto* pace = app.add_option("--pace", options.pace_s, "Seconds between changes of the queue")
                     ->type_name("SECONDS")
                     ->check(seconds_between(0.01, 3600))
                     ->capture_default_str();
    auto* layout = app.add_option("--layout", options.layout, "JSON layout: board (\"queue\") or interim (\"data\")")
                       ->type_name("LAYOUT")
                       ->check(CLI::IsMember({"board", "interim"}))
                       ->capture_default_str();
    auto* seed = app.add_option("--seed", options.seed, "Seed for a repeatable run [default: random]")
                     ->type_name("N")
                     ->transform(decimal_digits());
    auto* script = app.add_option("--script", options.script,
                                  "Replay this file instead: one JSON document per line, '#' comments, "
                                  "!close, !sleep N")
                       ->type_name("FILE");
    app.add_option("--script-interval", options.script_interval_s, "Seconds to wait after each scripted event")
        ->type_name("SECONDS")
        ->check(seconds_between(0, 3600))
        ->needs(script)
        ->capture_default_str();
    app.add_option("--heartbeat", options.heartbeat_s, "Seconds of silence before a \": ping\" comment")
        ->type_name("SECONDS")
        ->check(seconds_between(0.01, 3600))
        ->capture_default_str();
    // These three shape only the simulated queue, so giving one together with --script is an error
    // instead of having no effect.
    script->excludes(pace)->excludes(layout)->excludes(seed);

    try {
        app.parse(cli_arguments(args));
    } catch (const CLI::ParseError& e) {
        // Help and version requests end with 0, a bad command line with 2; status 1 is left to
        // failures in run.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // Counting the option tells an explicit --seed 0 from no seed at all.
    options.seeded = seed->count() > 0;
    return run(options);
}

}  // namespace
}  // namespace velmora::tools

int main(int argc, char** argv) {
#ifndef _WIN32
    // A client that vanishes mid-write must end its stream, not the simulator.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const auto args = velmora::platform::command_line_utf8(argc, argv);
    if (!args) {
        std::fputs("velmora-manager-sim: the arguments are not valid text\n", stderr);
        return 2;
    }
    return velmora::tools::parse_and_run(*args);
}
