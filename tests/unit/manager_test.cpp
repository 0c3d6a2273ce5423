/*
 * Runs ManagerClient against real sockets and checks what comes out: the feeds it delivers, the
 * text of a failed connect and the text of what ended a stream. A test that needs a peer builds a
 * LoopbackServer whose handler writes raw HTTP bytes, then calls follow(), which drives
 * follow_stream() on an io_context of its own until nothing is left to do and returns an Outcome.
 * The client runs on the test's thread and the handler on the server's. They share the atomic feed
 * counter while running; what a handler records in plain variables is read only after the server's
 * destructor has joined its thread.
 */
#include "manager.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "sse.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;

// Builds one complete event: a data line and the empty line that ends it. For "a" the line reads
// data: {"queue":[{"id":"a"}]}, the doubled braces being fmt's escape for single ones. The id goes
// in unescaped, so it must be plain text that JSON accepts between quotes.
std::string board_event(std::string_view id) { return fmt::format("data: {{\"queue\":[{{\"id\":\"{}\"}}]}}\n\n", id); }

// The two error fields exclude each other: once connect_error is set, the coroutine returns
// without pumping, and ids and end_error stay empty.
struct Outcome {
    std::optional<std::string> connect_error;  // full text, when the stream could not be opened
    std::vector<std::string> ids;              // id of the first order of every feed, in order
    std::string end_error;                     // full text of what ended the stream
};

// Opens the stream, then pumps it until it ends. Both pointers are used across suspensions, so
// their targets must outlive the coroutine; follow() keeps them on its stack until run() returns.
awaitable<void> follow_stream(ManagerClient client, Outcome* outcome, std::atomic<int>* feeds) {
    auto stream = co_await client.open_stream();
    if (!stream) {
        outcome->connect_error = stream.error().full_text();
        co_return;
    }
    Error ended = co_await client.pump_stream(std::move(*stream), [outcome, feeds](Feed feed) {
        // A feed without orders still adds an entry, an empty string, so ids has one element for
        // each feed delivered.
        outcome->ids.push_back(feed.orders.empty() ? std::string() : feed.orders.front().id);
        // Counted after the id is stored. A handler on the server's thread may be polling this
        // number, which is why it is atomic and ids is left to the client's thread.
        ++*feeds;
    });
    outcome->end_error = ended.full_text();
}

// Opens the stream and follows it to its end on this thread.
Outcome follow(const std::string& url, std::atomic<int>* feeds = nullptr,
               std::chrono::steady_clock::duration read_timeout = default_read_timeout) {
    // Takes the counts when the caller passes no counter, so the callback can increment without a
    // null check.
    std::atomic<int> unused{0};
    asio::io_context io;
    auto client = ManagerClient::create(url, io.get_executor(), read_timeout);
    // Creation is expected to succeed even for a URL that cannot be used; the complaint about the
    // URL comes later, from open_stream(), and lands in connect_error.
    EXPECT_TRUE(client.ok());
    Outcome outcome;
    asio::co_spawn(io, follow_stream(std::move(*client), &outcome, feeds ? feeds : &unused),
                   [](std::exception_ptr error) {
                       // An exception that escapes the coroutine leaves through io.run() and fails
                       // the test instead of being lost.
                       if (error) std::rethrow_exception(error);
                   });
    // Returns once the coroutine has finished and no operation is pending, so outcome is complete
    // and nothing points into this frame any more.
    io.run();
    return outcome;
}

// Puts two events in one chunk and holds back the end of the body until both were counted. A
// client that read again before delivering the second would get nothing more, and the wait would
// run out.
TEST(ManagerClient, DeliversEveryEventOfAChunkBeforeReadingOn) {
    std::atomic<int> feeds{0};
    bool both_before_end = false;
    Outcome outcome;
    {
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, chunked_head);
            send(socket, chunk(board_event("a") + board_event("b")));
            // Runs on the server's thread while follow() blocks the test's thread, so polling here
            // does not hold up the client.
            both_before_end = wait_until([&] { return feeds.load() == 2; });
            send(socket, last_chunk);
        });
        outcome = follow(server.url(), &feeds);
    }  // the server's thread has ended: what it recorded can be read
    EXPECT_TRUE(both_before_end);
    EXPECT_EQ(outcome.ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outcome.end_error, "stream ended");
}

// Cuts one event into three chunks: the first ends inside the JSON, the second brings the first LF
// and the third the second LF. Only then is the empty line complete, so the count must go 0, 0, 1.
TEST(ManagerClient, DeliversAnEventSplitOverChunksOnlyWhenItsEndArrives) {
    std::atomic<int> feeds{0};
    std::vector<int> feeds_before_each_chunk;
    bool delivered_at_end = false;
    Outcome outcome;
    {
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, chunked_head);
            // The terminating LF LF itself straddles the last two chunks.
            for (std::string_view piece : {"data: {\"queue\":[{\"id\":", "\"x\"}]}\n"}) {
                send(socket, chunk(piece));
                std::this_thread::sleep_for(100ms);  // lets the client read and scan the piece
                // Sampled after the piece was sent and given its 100 ms, that is, just before the
                // next chunk goes out.
                feeds_before_each_chunk.push_back(feeds.load());
            }
            send(socket, chunk("\n"));
            delivered_at_end = wait_until([&] { return feeds.load() == 1; });
            send(socket, last_chunk);
        });
        outcome = follow(server.url(), &feeds);
    }
    EXPECT_EQ(feeds_before_each_chunk, (std::vector<int>{0, 0}));
    EXPECT_TRUE(delivered_at_end);
    EXPECT_EQ(outcome.ids, (std::vector<std::string>{"x"}));
}

TEST(ManagerClient, ReadsEveryBodyFramingAndReportsHowItEnded) {
    const std::string events = board_event("1") + board_event("2");
    struct Case {
        const char* name;
        std::string response;
        std::vector<std::string> ids;
        // Compared as a prefix, so a case can leave out detail that follows the fixed words.
        std::string end_error;
    };
    // The split at 7 falls right after "data: {", inside the first event. In the truncated case
    // the chunk size 40 is hexadecimal and announces 64 bytes, but only the 6 of "data: " follow,
    // so the close is an error. Without chunking or a length the close is the normal end, and an
    // unfinished event is dropped silently.
    const std::vector<Case> cases = {
        {"chunked", std::string(chunked_head) + chunk(events.substr(0, 7)) + chunk(events.substr(7)) +
                        std::string(last_chunk),
         {"1", "2"}, "stream ended"},
        {"content length",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
                     events.size(), events),
         {"1", "2"}, "stream ended"},
        {"close delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + events,
         {"1", "2"}, "stream ended"},
        {"another content type", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + events,
         {"1", "2"}, "stream ended"},
        {"no content type", "HTTP/1.0 200 OK\r\n\r\n" + events, {"1", "2"}, "stream ended"},
        {"body ends mid-event", "HTTP/1.1 200 OK\r\n\r\n" + board_event("1") + "data: {\"queue\"",
         {"1"}, "stream ended"},
        {"truncated chunked body", std::string(chunked_head) + chunk(board_event("1")) + "40\r\ndata: ",
         {"1"}, "stream read error: partial message"},
        {"events without data keep the stream open",
         "HTTP/1.1 200 OK\r\n\r\n: comment\n\nevent: ping\n\n" + board_event("1"), {"1"}, "stream ended"},
        {"a bad event ends the stream, later ones unread",
         std::string(chunked_head) + chunk(board_event("1") + "data: plain words\n\n" + board_event("2")) +
             std::string(last_chunk),
         {"1"}, "SSE data is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler returns right after sending and the server then shuts the socket down, which
        // is what ends the bodies that have no length.
        LoopbackServer server([&](tcp::socket& socket, std::size_t) { send(socket, c.response); });
        Outcome outcome = follow(server.url());
        // The message is evaluated only when the expectation fails, which is when the optional
        // holds a text to show.
        EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
        EXPECT_EQ(outcome.ids, c.ids);
        EXPECT_EQ(outcome.end_error.substr(0, c.end_error.size()), c.end_error) << outcome.end_error;
    }
}

// Tests both edges of the error range, 399 against 400 and 599 against 600. The server sends
// "Whatever" as the reason each time, so the phrase in the message has to come from the client's
// side; 498 has none there and the message shows the bare number.
TEST(ManagerClient, StatusesFrom400To599FailTheConnection) {
    struct Case {
        unsigned status;
        std::optional<std::string> error;  // with "{url}" for the address; none when accepted
    };
    const std::vector<Case> cases = {
        {200, std::nullopt},
        {204, std::nullopt},
        {302, std::nullopt},
        {399, std::nullopt},
        {400, "stream returned error status: HTTP status 400 Bad Request for {url}"},
        {404, "stream returned error status: HTTP status 404 Not Found for {url}"},
        {503, "stream returned error status: HTTP status 503 Service Unavailable for {url}"},
        {498, "stream returned error status: HTTP status 498 for {url}"},
        {599, "stream returned error status: HTTP status 599 Network Connect Timeout Error for {url}"},
        {600, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: 0\r\n\r\n", c.status));
        });
        Outcome outcome = follow(server.url());
        if (c.error) {
            ASSERT_TRUE(outcome.connect_error);
            // The address contains the port the server was given at run time, so the expected text
            // is completed here, and fmt::runtime is needed because the pattern is no compile-time
            // constant.
            EXPECT_EQ(*outcome.connect_error, fmt::format(fmt::runtime(*c.error), fmt::arg("url", server.url())));
        } else {
            EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
            EXPECT_EQ(outcome.end_error, "stream ended");
        }
    }
}

// Compares the complete request head, so one additional header would fail it. The cases also fix
// how a URL becomes a target: an empty path turns into "/", the fragment is dropped, and percent
// escapes and the query pass through unchanged.
TEST(ManagerClient, SendsTheGetWithOnlyHostAndAccept) {
    struct Case {
        const char* url;  // with "{port}"
        const char* request_line;
        const char* host;  // with "{port}"
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:{port}/stream", "GET /stream HTTP/1.1", "127.0.0.1:{port}"},
        {"http://127.0.0.1:{port}", "GET / HTTP/1.1", "127.0.0.1:{port}"},
        {"http://127.0.0.1:{port}?since=3#top", "GET /?since=3 HTTP/1.1", "127.0.0.1:{port}"},
        {"http://127.0.0.1:{port}/a%20b/c?x=1&y=2", "GET /a%20b/c?x=1&y=2 HTTP/1.1", "127.0.0.1:{port}"},
        {"HTTP://127.0.0.1:{port}/up", "GET /up HTTP/1.1", "127.0.0.1:{port}"},
        {"http://localhost:{port}/stream", "GET /stream HTTP/1.1", "localhost:{port}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LoopbackServer server([](tcp::socket& socket, std::size_t) { send(socket, "HTTP/1.1 204 No Content\r\n\r\n"); });
        auto fill = [&](const char* pattern) { return fmt::format(fmt::runtime(pattern), fmt::arg("port", server.port())); };
        Outcome outcome = follow(fill(c.url));
        EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
        // The server stores the head before it calls the handler, so the request is there once the
        // client has seen the response.
        EXPECT_EQ(server.request(0), fmt::format("{}\r\nHost: {}\r\nAccept: text/event-stream\r\n\r\n", c.request_line,
                                                 fill(c.host)));
    }
}

TEST(ManagerClient, ConnectsToAnIpv6Literal) {
    // Optional so that a failing constructor can be caught while a server that did start lives on
    // after the try block.
    std::optional<LoopbackServer> server;
    try {
        server.emplace([](tcp::socket& socket, std::size_t) { send(socket, "HTTP/1.1 204 No Content\r\n\r\n"); },
                       net::ip::make_address("::1"));
    } catch (const boost::system::system_error&) {
        GTEST_SKIP() << "no IPv6 loopback address here";
    }
    Outcome outcome = follow(server->url());
    EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
    // Cuts the head before the Accept line; what remains shows that the address keeps its brackets
    // in the Host header.
    EXPECT_EQ(server->request(0).substr(0, server->request(0).find("\r\nAccept")),
              fmt::format("GET /stream HTTP/1.1\r\nHost: [::1]:{}", server->port()));
}

TEST(ManagerClient, UnusableUrlsFailTheConnectionCleanly) {
    struct Case {
        std::string url;
        std::string error_start;
    };
    // 99999 lies above 65535 and 0 names no port to connect to, yet both are digits and get the
    // port message; "7x" already fails as a URL. Where an entry stops after a colon, the detail
    // that follows is left open.
    const std::vector<Case> cases = {
        {"https://127.0.0.1/stream", "stream connect failed: unsupported URL scheme 'https'"},
        {"ftp://127.0.0.1/stream", "stream connect failed: unsupported URL scheme 'ftp'"},
        {"not a url", "stream connect failed: invalid URL 'not a url': "},
        {"127.0.0.1:7779/stream", "stream connect failed: "},
        {"http://host:99999/", "stream connect failed: invalid port '99999' in 'http://host:99999/'"},
        {"http://host:0/", "stream connect failed: invalid port '0' in 'http://host:0/'"},
        {"http://host:7x/", "stream connect failed: invalid URL 'http://host:7x/': "},
        {"http:///x", "stream connect failed: URL 'http:///x' has no host"},
        {"http:x", "stream connect failed: URL 'http:x' has no host"},
        {"", "stream connect failed: invalid URL '': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome outcome = follow(c.url);
        ASSERT_TRUE(outcome.connect_error);
        EXPECT_EQ(outcome.connect_error->substr(0, c.error_start.size()), c.error_start) << *outcome.connect_error;
    }
}

TEST(ManagerClient, RefusedConnectionIsAConnectFailure) {
    auto port = closed_port();
    Outcome outcome = follow(fmt::format("http://127.0.0.1:{}/stream", port));
    ASSERT_TRUE(outcome.connect_error);
    std::string start = fmt::format("stream connect failed: connecting to 127.0.0.1:{}: ", port);
    EXPECT_EQ(outcome.connect_error->substr(0, start.size()), start) << *outcome.connect_error;
    // Some reason has to follow the prefix; its wording depends on the system.
    EXPECT_GT(outcome.connect_error->size(), start.size());
}

TEST(ManagerClient, SilenceLongerThanTheReadTimeoutEndsTheAttempt) {
    struct Case {
        const char* name;
        std::string response;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"no response header", "", "stream connect failed: reading the response header: "},
        {"silent body", std::string(chunked_head) + chunk(board_event("1")), "stream read error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, c.response);
            // Keeps the connection open and silent until the client gives up. Returning here would
            // close it, and the client would see an end of stream instead of a timeout.
            wait_for_close(socket);
        });
        Outcome outcome = follow(server.url(), nullptr, 200ms);
        // The first case fails while opening and the second while pumping, so the text is in
        // whichever field was set.
        std::string error = outcome.connect_error.value_or(outcome.end_error);
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        EXPECT_GT(error.size(), c.error_start.size());
    }
}

TEST(ManagerClient, AnEventThatNeverEndsIsCutOffAtTheLimit) {
    LoopbackServer server([](tcp::socket& socket, std::size_t) {
        send(socket, "HTTP/1.1 200 OK\r\n\r\ndata: ");
        // Goes 1024 bytes past the limit without a line end, so no event can ever be completed
        // from it.
        send(socket, std::string(max_event_bytes + 1024, 'x'));
        wait_for_close(socket);
    });
    Outcome outcome = follow(server.url());
    EXPECT_TRUE(outcome.ids.empty());
    EXPECT_FALSE(outcome.end_error.empty());
    // The wording is left open; it only has to differ from that of an ordinary end.
    EXPECT_NE(outcome.end_error, "stream ended");
}

}  // namespace
}  // namespace velmora
