#include "io/web.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/http_date.hpp"
#include "core/status_page.hpp"
#include "platform/listener.hpp"

namespace velmora {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Only a guard against a hung test; no test waits this long when the server behaves.
constexpr auto safety_net = std::chrono::seconds(30);

// An event loop run by one thread of its own, as the web mirror's connection loops are.
class LoopThread {
public:
    LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~LoopThread() {
        work_.reset();
        thread_.join();
    }
    Executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// serve() on a two-thread io_context, on an ephemeral loopback port; the connections on the
// given number of loops of their own, or on strands of that io_context without any.
class TestServer {
public:
    explicit TestServer(ServerLimits limits = {}, std::uint16_t wanted_port = 0, unsigned connection_loops = 0)
        : snapshot(std::make_shared<SharedSnapshot>()), token_(io_.get_executor()), work_(io_.get_executor()) {
        std::vector<Executor> loops;
        for (unsigned i = 0; i < connection_loops; ++i) loops.push_back(loops_.emplace_back().executor());
        auto acceptor = bind_listener(io_.get_executor(), wanted_port);
        if (!acceptor) throw std::runtime_error(acceptor.error().full_text());
        port = acceptor->local_endpoint().port();
        asio::co_spawn(io_, serve(std::move(*acceptor), snapshot, token_, limits, std::move(loops)),
                       [this](std::exception_ptr error) { done_.set_value(!error); });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~TestServer() {
        token_.cancel();
        if (finished_.wait_for(safety_net) != std::future_status::ready) io_.stop();
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    // Cancels the token; true when serve() then returned, and without an exception.
    bool stop() {
        token_.cancel();
        if (finished_.wait_for(safety_net) != std::future_status::ready) return false;
        return finished_.get();
    }

    void fill(const Snapshot& content) { *snapshot->write() = content; }

    SnapshotHandle snapshot;
    std::uint16_t port = 0;

private:
    asio::io_context io_;
    // As in the program, the connection loops stop before the acceptor's loop goes: a
    // connection may drop the last hold on what serve() made on that loop after serve() ended.
    std::list<LoopThread> loops_;
    CancellationToken token_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::promise<bool> done_;
    std::shared_future<bool> finished_ = done_.get_future().share();
    std::vector<std::thread> threads_;
};

struct Reply {
    error_code error;
    http::response<http::string_body> message;
};

// A blocking-style client; clients of one test share an io_context that the test thread runs
// only while a client waits. Every wait is bounded by the safety net.
class Client {
public:
    // A receive buffer of the given size, when not zero, keeps the system from growing it, so
    // that a client that does not read soon fills it and the server's send buffer.
    Client(asio::io_context& io, std::uint16_t port, asio::ip::address host = asio::ip::address_v6::loopback(),
           int receive_buffer = 0)
        : io_(io), socket_(io) {
        const tcp::endpoint server(host, port);
        if (receive_buffer > 0) {
            socket_.open(server.protocol());
            socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        socket_.connect(server);
    }

    void send(std::string_view bytes) {
        error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }

    Reply exchange(std::string_view request, bool head = false) {
        send(request);
        return read_reply(head);
    }

    Reply read_reply(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        error_code result = asio::error::timed_out;
        run([&] { http::async_read(socket_, buffer_, parser, [&](error_code ec, std::size_t) { result = ec; }); });
        return {result, parser.release()};
    }

    // True when the server closed the connection (end of stream or reset) without sending
    // anything more.
    bool closed_by_server() {
        if (buffer_.size() > 0) return false;
        std::array<char, 1> byte{};
        error_code result = asio::error::timed_out;
        std::size_t received = 0;
        run([&] {
            socket_.async_read_some(asio::buffer(byte), [&](error_code ec, std::size_t n) {
                result = ec;
                received = n;
            });
        });
        return received == 0 && (result == asio::error::eof || result == asio::error::connection_reset ||
                                 result == asio::error::connection_aborted);
    }

    // Sends one more byte of the request every few milliseconds until the server drops the
    // connection; true when it did.
    bool dropped_while_trickling(std::string_view start) {
        send(start);
        std::array<char, 1> byte{};
        bool ended = false;
        error_code result;
        io_.restart();
        socket_.async_read_some(asio::buffer(byte), [&](error_code ec, std::size_t) {
            result = ec;
            ended = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + safety_net;
        while (!ended && std::chrono::steady_clock::now() < give_up) {
            io_.run_for(std::chrono::milliseconds(20));
            if (!ended) send("a");
        }
        if (!ended) abort_pending();
        // Windows reports a connection closed under our sends as aborted rather than reset.
        return ended && (result == asio::error::eof || result == asio::error::connection_reset ||
                         result == asio::error::connection_aborted);
    }

    void close() {
        error_code ec;
        socket_.close(ec);
    }

private:
    template <class Start>
    void run(Start start) {
        io_.restart();
        start();
        io_.run_for(safety_net);
        if (!io_.stopped()) abort_pending();
    }

    void abort_pending() {
        close();
        io_.restart();
        io_.run();
    }

    asio::io_context& io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

constexpr std::string_view get_root = "GET / HTTP/1.1\r\nHost: plant\r\n\r\n";

std::string page_for(const Snapshot& content) { return compose_status_page(make_index_template(content)); }

Snapshot filled_snapshot() {
    Snapshot s;
    s.data_ok = true;
    s.panel_ok = true;
    s.plant_running = false;
    LocalDateTime updated;
    updated.year = 2025;
    updated.month = 3;
    updated.day = 7;
    updated.hour = 6;
    updated.minute = 5;
    updated.second = 9;
    s.updated = updated;
    s.rows = {CueRow{1, "1A2 3456", 12, OrderState::Production}, CueRow{2, "B&B", std::nullopt, OrderState::Ready}};
    return s;
}

// Exchanges the request and checks that the reply's Date names a second of the exchange.
Reply exchange_dated(Client& client, std::string_view request, bool head = false) {
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    Reply reply = client.exchange(request, head);
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string date(reply.message[http::field::date]);
    bool in_time = false;
    for (auto second = before; second <= after && !in_time; second += std::chrono::seconds(1))
        in_time = date == format_http_date(second);
    EXPECT_TRUE(in_time) << "Date: \"" << date << "\" for " << request;
    return reply;
}

void expect_page(const Reply& reply, const std::string& page) {
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.message.result_int(), 200u);
    EXPECT_EQ(reply.message[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(reply.message.body(), page);
}

TEST(WebServer, ServesThePageOfTheCurrentSnapshotOnOneConnection) {
    asio::io_context io;
    TestServer server;
    Client client(io, server.port);
    expect_page(client.exchange(get_root), page_for(Snapshot{}));

    server.fill(filled_snapshot());
    const Reply second = client.exchange(get_root);
    expect_page(second, page_for(filled_snapshot()));
    EXPECT_TRUE(second.message.keep_alive());
    EXPECT_TRUE(server.stop());
}

// The connections of one loop share its cache of the page: a write seen through one connection
// must show through the others as well, whichever asked first.
TEST(WebServer, ConnectionsOnOneLoopAllSeeEachWrite) {
    asio::io_context io;
    TestServer server({}, 0, 1);
    Client first(io, server.port);
    Client second(io, server.port);
    expect_page(first.exchange(get_root), page_for(Snapshot{}));
    expect_page(second.exchange(get_root), page_for(Snapshot{}));

    server.fill(filled_snapshot());
    expect_page(second.exchange(get_root), page_for(filled_snapshot()));
    expect_page(first.exchange(get_root), page_for(filled_snapshot()));

    server.snapshot->write()->panel_error = "zentavo: exit 1";
    Snapshot panel_failed = filled_snapshot();
    panel_failed.panel_error = "zentavo: exit 1";
    expect_page(first.exchange(get_root), page_for(panel_failed));
    expect_page(second.exchange(get_root), page_for(panel_failed));
    EXPECT_TRUE(server.stop());
}

// Requests that arrive together are answered in order, each parsed from what is already read.
TEST(WebServer, AnswersPipelinedRequestsInOrder) {
    asio::io_context io;
    TestServer server;
    server.fill(filled_snapshot());
    Client client(io, server.port);
    client.send(std::string(get_root) + "GET /other HTTP/1.1\r\nHost: p\r\n\r\n" +
                "HEAD / HTTP/1.1\r\nHost: p\r\n\r\n" + "GET / HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
    expect_page(client.read_reply(), page_for(filled_snapshot()));
    const Reply missing = client.read_reply();
    ASSERT_FALSE(missing.error) << missing.error.message();
    EXPECT_EQ(missing.message.result_int(), 404u);
    const Reply head = client.read_reply(true);
    ASSERT_FALSE(head.error) << head.error.message();
    EXPECT_EQ(head.message[http::field::content_length], std::to_string(page_for(filled_snapshot()).size()));
    const Reply last = client.read_reply();
    expect_page(last, page_for(filled_snapshot()));
    EXPECT_FALSE(last.message.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
}

TEST(WebServer, Routes) {
    asio::io_context io;
    struct Case {
        const char* request;
        unsigned status;
        bool page;  // the body is the page; otherwise it is empty
        const char* allow;
    };
    const Case cases[] = {
        {"GET /?refresh=1&x HTTP/1.1\r\nHost: p\r\n\r\n", 200, true, ""},
        // The absolute form, which proxies send, routed by its path.
        {"GET http://plant/ HTTP/1.1\r\nHost: plant\r\n\r\n", 200, true, ""},
        {"GET HTTP://Plant:7785/?refresh=1 HTTP/1.1\r\nHost: plant\r\n\r\n", 200, true, ""},
        {"GET http://plant HTTP/1.1\r\nHost: plant\r\n\r\n", 200, true, ""},
        {"GET http://plant?x=/y HTTP/1.1\r\nHost: plant\r\n\r\n", 200, true, ""},
        {"GET http://[::1]:80/ HTTP/1.1\r\nHost: [::1]\r\n\r\n", 200, true, ""},
        {"GET https://plant/ HTTP/1.1\r\nHost: plant\r\n\r\n", 200, true, ""},
        {"GET http://plant/index.html HTTP/1.1\r\nHost: plant\r\n\r\n", 404, false, ""},
        {"GET http://plant//?q HTTP/1.1\r\nHost: plant\r\n\r\n", 404, false, ""},
        {"GET ftp://plant/ HTTP/1.1\r\nHost: plant\r\n\r\n", 404, false, ""},
        {"OPTIONS * HTTP/1.1\r\nHost: plant\r\n\r\n", 404, false, ""},
        {"POST http://plant/ HTTP/1.1\r\nHost: p\r\nContent-Length: 0\r\n\r\n", 405, false, "GET, HEAD"},
        {"GET /index.html HTTP/1.1\r\nHost: p\r\n\r\n", 404, false, ""},
        {"GET /favicon.ico HTTP/1.1\r\nHost: p\r\n\r\n", 404, false, ""},
        {"POST /other HTTP/1.1\r\nHost: p\r\nContent-Length: 0\r\n\r\n", 404, false, ""},
        {"POST / HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\n\r\nabcde", 405, false, "GET, HEAD"},
        {"DELETE / HTTP/1.1\r\nHost: p\r\n\r\n", 405, false, "GET, HEAD"},
        {"PUT /?q HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 405, false,
         "GET, HEAD"},
        {"BREW / HTTP/1.1\r\nHost: p\r\n\r\n", 405, false, "GET, HEAD"},
    };
    TestServer server;
    server.fill(filled_snapshot());
    // All on one connection: a discarded request body must not leak into the next request.
    Client client(io, server.port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Reply reply = exchange_dated(client, c.request);
        ASSERT_FALSE(reply.error) << reply.error.message();
        EXPECT_EQ(reply.message.result_int(), c.status);
        EXPECT_EQ(reply.message.body(), c.page ? page_for(filled_snapshot()) : "");
        EXPECT_EQ(reply.message[http::field::allow], c.allow);
    }
}

TEST(WebServer, HeadHasTheLengthOfThePageButNoBody) {
    asio::io_context io;
    TestServer server;
    server.fill(filled_snapshot());
    Client client(io, server.port);
    const Reply head = exchange_dated(client, "HEAD / HTTP/1.1\r\nHost: p\r\n\r\n", true);
    ASSERT_FALSE(head.error) << head.error.message();
    EXPECT_EQ(head.message.result_int(), 200u);
    EXPECT_EQ(head.message[http::field::content_length], std::to_string(page_for(filled_snapshot()).size()));
    EXPECT_EQ(head.message.body(), "");
    // Any stray body bytes would corrupt the next response on the connection.
    expect_page(client.exchange(get_root), page_for(filled_snapshot()));
}

TEST(WebServer, Http10ClosesUnlessKeepAliveIsAsked) {
    asio::io_context io;
    TestServer server;
    {
        Client client(io, server.port);
        const Reply reply = exchange_dated(client, "GET / HTTP/1.0\r\n\r\n");
        expect_page(reply, page_for(Snapshot{}));
        EXPECT_EQ(reply.message.version(), 10u);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        Client client(io, server.port);
        const std::string_view request = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
        const Reply first = client.exchange(request);
        expect_page(first, page_for(Snapshot{}));
        EXPECT_TRUE(first.message.keep_alive());
        expect_page(client.exchange(request), page_for(Snapshot{}));
    }
}

TEST(WebServer, RejectsOversizedAndMalformedRequestsAndCloses) {
    asio::io_context io;
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"header over the limit", "GET / HTTP/1.1\r\nHost: p\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
         431},
        {"declared body over the limit",
         "POST / HTTP/1.1\r\nHost: p\r\nContent-Length: 10000000\r\n\r\n" + std::string(1024, 'b'), 413},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n8001\r\n" + std::string(0x8001, 'c') +
             "\r\n8001\r\n" + std::string(0x8001, 'c') + "\r\n0\r\n\r\n",
         413},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
    };
    TestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(io, server.port);
        const Reply reply = exchange_dated(client, c.request);
        ASSERT_FALSE(reply.error) << reply.error.message();
        EXPECT_EQ(reply.message.result_int(), c.status);
        EXPECT_FALSE(reply.message.keep_alive());
        EXPECT_TRUE(client.closed_by_server());
    }
    // The server is unharmed.
    Client client(io, server.port);
    expect_page(client.exchange(get_root), page_for(Snapshot{}));
}

TEST(WebServer, DropsSlowAndIdleClients) {
    asio::io_context io;
    ServerLimits limits;
    limits.request_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(300);
    TestServer server(limits);
    {
        SCOPED_TRACE("partial request, then silence");
        Client client(io, server.port);
        client.send("GET / HTTP/1.1\r\nHost: p\r\n");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("a header trickling in byte by byte");
        Client client(io, server.port);
        EXPECT_TRUE(client.dropped_while_trickling("GET / HTTP/1.1\r\nX-Slow: "));
    }
    {
        SCOPED_TRACE("connected, nothing sent");
        Client client(io, server.port);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("kept alive after a response, then idle");
        Client client(io, server.port);
        expect_page(client.exchange(get_root), page_for(Snapshot{}));
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST(WebServer, HoldsFiveHundredIdleConnectionsAndStillServes) {
    asio::io_context io;
    ServerLimits limits;  // the production connection cap
    limits.idle_timeout = std::chrono::minutes(10);
    TestServer server(limits);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<Client>(io, server.port));

    Client fresh(io, server.port);
    expect_page(fresh.exchange(get_root), page_for(Snapshot{}));
    // The idle ones were accepted and kept, not closed as over a cap.
    expect_page(idle.front()->exchange(get_root), page_for(Snapshot{}));
    expect_page(idle.back()->exchange(get_root), page_for(Snapshot{}));
    EXPECT_TRUE(server.stop());
}

// Whether a new connection gets the page within about ten seconds, trying every 10 ms: a place
// freed under the connection cap is taken again only once the server has seen it freed.
bool served_by_a_new_connection(asio::io_context& io, std::uint16_t port) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Client next(io, port);
        const Reply reply = next.exchange(get_root);
        if (!reply.error && reply.message.result_int() == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(WebServer, ClosesConnectionsPastTheCapAndKeepsServing) {
    asio::io_context io;
    ServerLimits limits;
    limits.max_connections = 2;
    TestServer server(limits);
    Client first(io, server.port);
    auto second = std::make_unique<Client>(io, server.port);
    expect_page(first.exchange(get_root), page_for(Snapshot{}));
    expect_page(second->exchange(get_root), page_for(Snapshot{}));

    Client third(io, server.port);
    EXPECT_TRUE(third.closed_by_server());
    expect_page(first.exchange(get_root), page_for(Snapshot{}));

    // A freed place is taken again once the server has seen the close.
    second.reset();
    EXPECT_TRUE(served_by_a_new_connection(io, server.port));
}

// A page far larger than the socket buffers can hold is sent in part at once and the rest as
// the client reads; a client that never reads is dropped at the write deadline and its place
// taken again.
TEST(WebServer, LargePageReachesALateReaderAndANonReaderIsDropped) {
    asio::io_context io;
    const asio::ip::address loopback = asio::ip::address_v6::loopback();
    constexpr int small_receive_buffer = 16 * 1024;
    Snapshot large;
    large.data_ok = true;
    for (std::size_t i = 1; i <= 30000; ++i) large.rows.push_back(CueRow{i, "1A2 3456", 7, OrderState::Ready});
    const std::string page = page_for(large);
    ASSERT_GT(page.size(), 4u * 1024 * 1024) << "no larger than the send buffer's ceiling";
    ServerLimits limits;
    limits.request_timeout = std::chrono::seconds(1);
    limits.max_connections = 1;
    {
        SCOPED_TRACE("a client that starts reading late");
        TestServer server(limits);
        server.fill(large);
        Client client(io, server.port, loopback, small_receive_buffer);
        client.send(get_root);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        expect_page(client.read_reply(), page);
    }
    {
        SCOPED_TRACE("a client that never reads");
        TestServer server(limits);
        server.fill(large);
        Client stalled(io, server.port, loopback, small_receive_buffer);
        stalled.send(get_root);
        EXPECT_TRUE(served_by_a_new_connection(io, server.port));
    }
}

TEST(WebServer, PoisonedSnapshotClosesWithoutResponseAndKeepsAccepting) {
    asio::io_context io;
    TestServer server;
    try {
        auto guard = server.snapshot->write();
        throw std::runtime_error("writer failed mid-update");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(server.snapshot->poisoned());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Client client(io, server.port);
        client.send(get_root);
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_TRUE(server.stop());
}

TEST(WebServer, GracefulShutdown) {
    asio::io_context io;
    ServerLimits limits;
    limits.idle_timeout = std::chrono::minutes(10);  // only the shutdown may close the idle one
    TestServer server(limits);
    Client idle(io, server.port);
    expect_page(idle.exchange(get_root), page_for(Snapshot{}));
    // Accepted for sure (it was served), then caught halfway through its next request.
    Client in_flight(io, server.port);
    expect_page(in_flight.exchange(get_root), page_for(Snapshot{}));
    in_flight.send("GET / HTTP/1.1\r\nHost: p\r\n");

    std::future<bool> stopped = std::async(std::launch::async, [&] { return server.stop(); });
    EXPECT_TRUE(idle.closed_by_server());
    in_flight.send("\r\n");
    const Reply last = in_flight.read_reply();
    expect_page(last, page_for(Snapshot{}));
    EXPECT_FALSE(last.message.keep_alive());
    EXPECT_TRUE(in_flight.closed_by_server());
    EXPECT_TRUE(stopped.get());

    EXPECT_THROW(Client(io, server.port), boost::system::system_error);
}

TEST(WebServer, BindReportsTheSystemsMessage) {
    asio::io_context io;
    auto first = bind_listener(io.get_executor(), 0);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    auto second = bind_listener(io.get_executor(), first->local_endpoint().port());
    ASSERT_FALSE(second.ok());
#ifdef _WIN32
    // Windows refuses a port that a listener holds with SO_EXCLUSIVEADDRUSE as access denied.
    const error_code held = asio::error::access_denied;
#else
    const error_code held = asio::error::address_in_use;
#endif
    EXPECT_EQ(second.error().full_text(), held.message());
}

// Another program listening on the port, on IPv4 or IPv6 alone, keeps it.
TEST(WebListener, PortHeldByAnotherListenerFailsToBind) {
    asio::io_context io;
    const tcp::endpoint holders[] = {
        {asio::ip::address_v4::any(), 0},
        {asio::ip::address_v6::any(), 0},
        {asio::ip::address_v4::loopback(), 0},
    };
    for (const tcp::endpoint& holder : holders) {
        SCOPED_TRACE(holder.address().to_string());
        tcp::acceptor other(io);
        other.open(holder.protocol());
        if (holder.protocol() == tcp::v6()) other.set_option(asio::ip::v6_only(true));
        other.bind(holder);
        other.listen();
        const auto ours = bind_listener(io.get_executor(), other.local_endpoint().port());
        ASSERT_FALSE(ours.ok());
        EXPECT_EQ(ours.error().full_text(), error_code(asio::error::address_in_use).message());
    }
}

// Windows makes a "[::]" listener IPv6-only unless told otherwise; a tablet that reaches the
// plant PC by its IPv4 address must still get the page.
TEST(WebListener, IsDualStackAndServesIpv4Clients) {
    asio::io_context io;
    {
        auto listener = bind_listener(io.get_executor(), 0);
        ASSERT_TRUE(listener.ok()) << listener.error().full_text();
        asio::ip::v6_only v6_only(true);
        listener->get_option(v6_only);
        EXPECT_FALSE(v6_only.value());
        platform::RuntimeBoolOption ownership(platform::port_ownership_option(), false);
        listener->get_option(ownership);
        EXPECT_TRUE(ownership.value()) << platform::port_ownership_option().text;
    }
    TestServer server;
    Client client(io, server.port, asio::ip::address_v4::loopback());
    expect_page(client.exchange(get_root), page_for(Snapshot{}));
}

// A stop closes the kept-alive connections from the server's side, so they wait in TIME-WAIT
// on the port; the next run must bind it at once all the same.
TEST(WebListener, RestartBindsThePortWhileClosedConnectionsWait) {
    asio::io_context io;
    std::uint16_t port = 0;
    {
        TestServer first;
        port = first.port;
        Client kept(io, port);
        expect_page(kept.exchange(get_root), page_for(Snapshot{}));
        ASSERT_TRUE(first.stop());
        ASSERT_TRUE(kept.closed_by_server());
    }
    TestServer second({}, port);
    Client client(io, port);
    expect_page(client.exchange(get_root), page_for(Snapshot{}));
}

}  // namespace
}  // namespace velmora
