/*
 * Runs ManagerClient against loopback servers that answer with canned HTTP bytes, and compares the
 * ids of the delivered feeds and the text of whatever ended the attempt. Many tests are tables: a
 * case starts a server, follow() opens and pumps the stream on the calling thread until its
 * io_context runs out of work, and the filled Outcome is checked afterwards. The server's handler
 * runs on another thread, so the feed count it polls is atomic, and the flags it sets are read
 * after the server is gone. The ResponseHeader test uses no socket: it drives read_final_header
 * over an in-memory Beast stream, so that it can choose how the reads cut the bytes.
 */
#include "io/manager.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>

#include "core/sse.hpp"
#include "io/stream_response_header.hpp"
#include "loopback_server.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
namespace beast = boost::beast;

// Doubled braces are fmt's escape for single ones: board_event("a") gives data:
// {"queue":[{"id":"a"}]} and then the blank line that ends an event. The id is pasted in without
// JSON escaping, so it must not hold quotes or backslashes.
std::string board_event(std::string_view id) { return fmt::format("data: {{\"queue\":[{{\"id\":\"{}\"}}]}}\n\n", id); }

// Filled by follow_stream in one of two ways. If opening fails, just connect_error is set and the
// rest keeps its defaults; otherwise connect_error stays empty and the other three describe the
// stream. That is why callers can take connect_error.value_or(end_error) as the error of the
// attempt.
struct Outcome {
    std::optional<std::string> connect_error;  // full text, when the stream could not be opened
    std::vector<std::string> ids;              // id of the first order of every feed, in order
    std::string end_error;                     // full text of what ended the stream
    bool unreadable = false;                   // ... and whether the manager sent what cannot be followed
};

// The client is taken by value so that it lives in the coroutine frame for as long as the stream
// is pumped. The two pointers are not owned: what they point to must outlive the run of the
// io_context.
awaitable<void> follow_stream(ManagerClient client, Outcome* outcome, std::atomic<int>* feeds) {
    auto stream = co_await client.open_stream();
    if (!stream) {
        outcome->connect_error = stream.error().full_text();
        co_return;
    }
    // Control stays in pump_stream until the stream is over; meanwhile the callback runs for each
    // feed. The result tells why it ended, so an orderly end is reported through the same error
    // text as a failure.
    StreamEnd ended = co_await client.pump_stream(std::move(*stream), [outcome, feeds](Feed feed) {
        // A feed without orders still adds an entry, an empty string, so ids has as many entries
        // as there were feeds.
        outcome->ids.push_back(feed.orders.empty() ? std::string() : feed.orders.front().id);
        // Raised after the id is stored. The count is what a server handler may poll while the
        // stream is open; ids itself is not synchronised and is left to the client's thread until
        // follow() returns.
        ++*feeds;
    });
    outcome->end_error = ended.error.full_text();
    outcome->unreadable = ended.unreadable;
}

// Opens the stream and follows it to its end on this thread.
Outcome follow(const std::string& url, std::atomic<int>* feeds = nullptr, ClientTimings timings = {}) {
    // Takes the count when the caller passes no counter, so that the callback can increment
    // without a null check.
    std::atomic<int> unused{0};
    asio::io_context io;
    ManagerClient client = ManagerClient::create(url, io.get_executor(), timings);
    Outcome outcome;
    asio::co_spawn(io, follow_stream(std::move(client), &outcome, feeds ? feeds : &unused),
                   [](std::exception_ptr error) {
                       // An exception that escapes the coroutine is thrown again here, comes out
                       // of io.run() and so out of follow(), and fails the test. Without this the
                       // test would go on with a half-filled Outcome.
                       if (error) std::rethrow_exception(error);
                   });
    // Returns once the context has no work left, so the coroutine has finished and outcome can be
    // read without a lock. An operation left pending on this context would keep follow() from
    // returning.
    io.run();
    return outcome;
}

// The server holds back the last chunk until it has seen both feeds counted. A client that wanted
// more bytes after the first event would leave the count at 1, and the flag would stay false.
TEST(ManagerClient, DeliversEveryEventOfAChunkBeforeReadingOn) {
    std::atomic<int> feeds{0};
    // Declared before the server, like the count, because the handler on the server's thread
    // refers to both.
    bool both_before_end = false;
    Outcome outcome;
    {
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, chunked_head);
            send(socket, chunk(board_event("a") + board_event("b")));
            both_before_end = wait_until([&] { return feeds.load() == 2; });
            send(socket, last_chunk);
        });
        outcome = follow(server.url(), &feeds);
    }  // the server's thread has ended: what it recorded can be read
    EXPECT_TRUE(both_before_end);
    EXPECT_EQ(outcome.ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outcome.end_error, "stream ended");
}

TEST(ManagerClient, DeliversAnEventSplitOverChunksOnlyWhenItsEndArrives) {
    std::atomic<int> feeds{0};
    bool first_read = false;
    bool delivered_at_end = false;
    Outcome outcome;
    {
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, chunked_head);
            // The event that the first chunk ends shows, once delivered, that the client has
            // read that chunk, which also begins the split event.
            send(socket, chunk(board_event("a") + "data: {\"queue\":[{\"id\":"));
            first_read = wait_until([&] { return feeds.load() == 1; });
            // The terminating LF LF itself straddles the last two chunks.
            send(socket, chunk("\"x\"}]}\n"));
            send(socket, chunk("\n" + board_event("b")));
            // Three feeds: "a" from the first chunk, "x" ended by the LF that opens the last one,
            // and "b" carried whole behind that LF. The last chunk is sent after the wait, so none
            // of them can depend on the body having ended.
            delivered_at_end = wait_until([&] { return feeds.load() == 3; });
            send(socket, last_chunk);
        });
        outcome = follow(server.url(), &feeds);
    }  // the server's thread has ended: what it recorded can be read
    EXPECT_TRUE(first_read);
    EXPECT_TRUE(delivered_at_end);
    EXPECT_EQ(outcome.ids, (std::vector<std::string>{"a", "x", "b"}));
    EXPECT_EQ(outcome.end_error, "stream ended");
}

TEST(ManagerClient, ReadsEveryBodyFramingAndReportsHowItEnded) {
    const std::string events = board_event("1") + board_event("2");
    struct Case {
        const char* name;
        std::string response;
        std::vector<std::string> ids;
        // Compared as a prefix, so a case may leave out details that follow, such as the parser's
        // position in the bad JSON.
        std::string end_error;
    };
    // The chunked case cuts after 7 bytes, just behind "data: {", inside an event. Where there is
    // neither a length nor chunking, the body ends when the connection closes. The truncated case
    // announces a chunk of hex 40, that is 64 bytes, and sends 6 of them, so the close comes too
    // early and is an error. In the CR LF and lone CR cases one event has two data lines; they are
    // joined with an LF, which JSON takes as white space, so the object still parses.
    const std::vector<Case> cases = {
        {"chunked",
         std::string(chunked_head) + chunk(events.substr(0, 7)) + chunk(events.substr(7)) + std::string(last_chunk),
         {"1", "2"},
         "stream ended"},
        {"content length",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
                     events.size(), events),
         {"1", "2"},
         "stream ended"},
        {"close delimited",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + events,
         {"1", "2"},
         "stream ended"},
        {"another content type",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + events,
         {"1", "2"},
         "stream ended"},
        {"no content type", "HTTP/1.0 200 OK\r\n\r\n" + events, {"1", "2"}, "stream ended"},
        {"body ends mid-event",
         "HTTP/1.1 200 OK\r\n\r\n" + board_event("1") + "data: {\"queue\"",
         {"1"},
         "stream ended"},
        {"truncated chunked body",
         std::string(chunked_head) + chunk(board_event("1")) + "40\r\ndata: ",
         {"1"},
         "stream read error: partial message"},
        {"events without data keep the stream open",
         "HTTP/1.1 200 OK\r\n\r\n: comment\n\nevent: ping\n\n" + board_event("1"),
         {"1"},
         "stream ended"},
        {"CR LF line ends",
         "HTTP/1.1 200 OK\r\n\r\n: hello\r\n\r\ndata: {\"queue\":\r\ndata: [{\"id\":\"1\"}]}\r\n\r\n" +
             board_event("2"),
         {"1", "2"},
         "stream ended"},
        {"lone CR line ends",
         "HTTP/1.1 200 OK\r\n\r\ndata: {\"queue\":\rdata: [{\"id\":\"1\"}]}\r\r" + board_event("2"),
         {"1", "2"},
         "stream ended"},
        {"a bad event ends the stream, later ones unread",
         std::string(chunked_head) + chunk(board_event("1") + "data: plain words\n\n" + board_event("2")) +
             std::string(last_chunk),
         {"1"},
         "SSE data is not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) { send(socket, c.response); });
        Outcome outcome = follow(server.url());
        EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
        EXPECT_EQ(outcome.ids, c.ids);
        // substr cuts the actual text to the expected length and copes with a shorter one, so a
        // text that is too short fails the comparison instead of throwing.
        EXPECT_EQ(outcome.end_error.substr(0, c.end_error.size()), c.end_error) << outcome.end_error;
    }
}

// Accepted here means that open_stream succeeds, whatever the body then gives. The cases sit on
// both sides of the range: 399 and 600 are accepted, 400 and 599 are not. 302 fails for want of a
// Location, while 304 and 399 are not treated as redirects at all.
TEST(ManagerClient, StatusesFrom400To599AndUnfollowedRedirectsFailTheConnection) {
    struct Case {
        unsigned status;
        std::optional<std::string> error;  // with "{url}" for the address; none when accepted
    };
    const std::vector<Case> cases = {
        {200, std::nullopt},
        {204, std::nullopt},
        {302, "stream connect failed: HTTP status 302 Found from {url}: no Location header"},
        {304, std::nullopt},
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
            // Each status is sent with the same reason, "Whatever". The expected texts hold the
            // standard phrase for the number instead, or none for 498, so the phrase cannot come
            // from the wire.
            send(socket, fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: 0\r\n\r\n", c.status));
        });
        Outcome outcome = follow(server.url());
        if (c.error) {
            ASSERT_TRUE(outcome.connect_error);
            // The pattern is known at run time only, hence fmt::runtime. It is a real format
            // string: a literal brace in an expected text would have to be doubled, unlike in the
            // patterns that go through fill_in.
            EXPECT_EQ(*outcome.connect_error, fmt::format(fmt::runtime(*c.error), fmt::arg("url", server.url())));
        } else {
            EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
            // An accepted status with an empty body ends at once. No feed came and no Content-Type
            // was sent, so the ending carries the note about the type.
            EXPECT_EQ(outcome.end_error,
                      "stream ended (the manager answered with no Content-Type, not text/event-stream)");
        }
    }
}

// The text with "{port}" and "{url}" replaced by the server's; any other brace is kept.
std::string fill_in(std::string text, const LoopbackServer& server) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(server.port())},
                                      std::pair<std::string, std::string>{"{url}", server.url()}}) {
        // The search goes on behind the inserted value, so inserted text is not searched again for
        // the same name and the loop ends.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// Checks the outcome against the expected ids, and the start of the error text that ended
// opening or reading the stream.
void expect_outcome(const Outcome& outcome, const std::vector<std::string>& ids, const std::string& error_pattern,
                    const LoopbackServer& server) {
    const std::string error_start = fill_in(error_pattern, server);
    // One pattern serves both stages: the connect error if opening failed, otherwise what ended
    // the stream. The wording of the pattern tells which stage is meant.
    const std::string error = outcome.connect_error.value_or(outcome.end_error);
    EXPECT_EQ(outcome.ids, ids);
    EXPECT_EQ(error.substr(0, error_start.size()), error_start) << error;
}

// The headers are spliced in as they are, so each must bring its own CR LF. The zero
// Content-Length ends the response at the blank line, without waiting for the connection to close.
std::string response_head(std::string_view status, std::string_view headers = "") {
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\n\r\n", status, headers);
}

TEST(ManagerClient, InterimResponsesBeforeTheFinalOneAreSkipped) {
    const std::string body = chunk(board_event("1")) + std::string(last_chunk);
    const std::string stream = std::string(chunked_head) + body;
    const std::string continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string many_interims;
    // Sixteen is the largest number the client skips; the "more than sixteen" case adds one more
    // and expects the 17th to fail the connection even though a good stream follows it.
    for (int i = 0; i < 16; ++i) many_interims += continue_100;
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each sent on its own
        std::vector<std::string> ids;
        std::string error_start;
    };
    // In the split case the second write stops after "HTTP/1.1 200", which is 12 characters, and
    // the third resumes with substr(12), so chunked_head has to begin with exactly those. A 101 is
    // taken as the final answer: the complete stream sent behind it gives no feed, and the result
    // is a plain "stream ended" instead of a connect failure.
    const std::vector<Case> cases = {
        {"100 Continue", {continue_100 + stream}, {"1"}, "stream ended"},
        {"103 Early Hints with fields",
         {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nLink: </b.js>; rel=preload\r\n\r\n", stream},
         {"1"},
         "stream ended"},
        {"several, split across writes",
         {"HTTP/1.1 100 Con",
          "tinue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200",
          std::string(chunked_head).substr(12) + body},
         {"1"},
         "stream ended"},
        {"sixteen, then the answer", {many_interims + stream}, {"1"}, "stream ended"},
        {"more than sixteen",
         {many_interims + continue_100 + stream},
         {},
         "stream connect failed: more than 16 interim responses, the last HTTP status 100 Continue"},
        {"then an error status",
         {continue_100 + response_head("503 Service Unavailable")},
         {},
         "stream returned error status: HTTP status 503 Service Unavailable for {url}"},
        {"101 is final: no body follows", {"HTTP/1.1 101 Switching Protocols\r\n\r\n" + stream}, {}, "stream ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            // Each write is sent at once, in a segment of its own; how the client's reads cut
            // them here is the network's affair: ResponseHeader's test cuts them on purpose.
            socket.set_option(tcp::no_delay(true));
            for (const auto& bytes : c.writes) send(socket, bytes);
        });
        expect_outcome(follow(server.url()), c.ids, c.error_start, server);
    }
}

// However the reads cut the bytes, down to one byte a read, the interim answers are skipped
// alike and the bytes after the final header stay in the buffer for the body.
TEST(ResponseHeader, InterimResponsesAreSkippedHoweverTheReadsCutThem) {
    const std::string body = chunk(board_event("1"));
    const std::string final_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string sixteen;
    // Built from the client's constant, while the expected error text below names 16 outright, so
    // the two have to agree.
    for (std::size_t i = 0; i < max_interim_responses; ++i) sixteen += continue_100;
    struct Case {
        const char* name;
        std::string bytes;
        // Cases that expect an error put 0 here and leave after empty; neither is looked at then.
        unsigned status;    // of the final header, when it is read
        std::string after;  // the bytes after it, left for the body
        // Doubles as the switch between the two kinds of case: an empty text means that a final
        // header must be read.
        std::string error;  // otherwise, the start of the error's text
    };
    // For 101 everything behind its header counts as left over, including a complete 200 header,
    // which shows that the reading stopped there. The last case ends in the middle of a status
    // line and must give an error, not a header.
    const std::vector<Case> cases = {
        {"100 Continue", continue_100 + final_head + body, 200, body, ""},
        {"103 Early Hints with fields",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nLink: </b.js>; rel=preload\r\n\r\n" + final_head +
             body,
         200, body, ""},
        {"several",
         continue_100 + "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + final_head + body, 200,
         body, ""},
        {"sixteen", sixteen + final_head + body, 200, body, ""},
        {"more than sixteen", sixteen + continue_100 + final_head + body, 0, "",
         "more than 16 interim responses, the last HTTP status 100 Continue"},
        {"then an error status", continue_100 + "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503,
         "", ""},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + final_head + body, 101, final_head + body, ""},
        {"the answer ends inside an interim header", continue_100 + "HTTP/1.1 10", 0, "",
         "reading the response header: "},
    };
    for (const auto& c : cases) {
        // Different sizes move the cuts against the CR LF CR LF that ends a header. The 100
        // Continue response is 25 bytes: read in sevens, it ends 4 bytes into the fourth read,
        // which also brings the first 3 bytes of the next header. Those must be kept for the next
        // parse. The last size offers all the bytes at once.
        for (const std::size_t read_size :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}, c.bytes.size()}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << read_size << " bytes");
            asio::io_context io;
            beast::test::stream input(io, c.bytes);
            // Called before anything is read: the stream still hands out its bytes first and
            // reports its end after them. The case that breaks off inside a header depends on
            // this, as it would otherwise wait for more input.
            input.close_remote();  // the end of the stream once the bytes are read
            // An upper limit for one read, not an exact size.
            input.read_size(read_size);
            beast::flat_buffer buffer(16 * 1024);
            // Starts empty and is filled by read_final_header. A Beast parser handles a single
            // message, so interim headers and the final one cannot share a parser.
            std::optional<ResponseParser> parser;
            std::optional<Status> outcome;
            // The lambda captures the locals by reference, so they must live until the run() below
            // has carried the coroutine to its end.
            asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    outcome = co_await read_final_header(input, buffer, parser, default_read_timeout);
                },
                [](std::exception_ptr error) {
                    if (error) std::rethrow_exception(error);
                });
            io.run();
            // Stays empty if the coroutine never got to its end; stopping here keeps the lines
            // below from reading an empty optional.
            ASSERT_TRUE(outcome.has_value());
            if (c.error.empty()) {
                ASSERT_TRUE(outcome->ok()) << outcome->error().full_text();
                EXPECT_EQ(parser->get().result_int(), c.status);
                // What follows the final header is the body's, read already or not.
                const std::string held(static_cast<const char*>(buffer.data().data()), buffer.size());
                // str() gives the input not yet read, so the two parts joined are whatever follows
                // the header. Small reads leave nearly all of it in the stream, larger ones bring
                // more of it into the buffer; the sum must not change, or the body would lose or
                // repeat bytes.
                EXPECT_EQ(held + std::string(input.str()), c.after);
            } else {
                ASSERT_FALSE(outcome->ok());
                EXPECT_TRUE(outcome->error().full_text().starts_with(c.error)) << outcome->error().full_text();
            }
            // The headers were indeed read in pieces.
            if (c.error.empty() && read_size < c.bytes.size() - c.after.size()) {
                EXPECT_GT(input.nread(), 1u);
            }
        }
    }
}

// Answers each request by its path from the routes, which may name the server's "{port}";
// a path without a route gets 404.
class RoutedServer {
public:
    // The handler captures this and uses both members, so the object must stay where it was built.
    explicit RoutedServer(std::map<std::string, std::string> routes)
        : routes_(std::move(routes)), server_([this](tcp::socket& socket, std::size_t index) {
              const std::string head = server_.request(index);
              // Cuts the target out of the request line by skipping "GET " and stopping at the
              // next space. In "GET /r1 HTTP/1.1" that space is at 7, so 7 - 4 = 3 characters give
              // "/r1". A query stays part of the path, which is why a route can be keyed
              // "/v2/events?since=0".
              const std::string path = head.substr(4, head.find(' ', 4) - 4);
              auto route = routes_.find(path);
              send(socket, route == routes_.end() ? response_head("404 Not Found") : fill_in(route->second, server_));
          }) {}

    const LoopbackServer& server() const { return server_; }

    // Every request is looked up by the index of its connection, so the paths come out in the
    // order in which the client connected, one for each hop.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < server_.connections(); ++i) {
            const std::string head = server_.request(i);
            out.push_back(head.substr(4, head.find(' ', 4) - 4));
        }
        return out;
    }

private:
    // Must stay declared before server_: members are built in this order and destroyed in reverse,
    // so the routes exist before the handler can run and until the server is gone.
    std::map<std::string, std::string> routes_;
    LoopbackServer server_;
};

// The location goes into the field unescaped, so a case can send blanks, bytes that are not UTF-8,
// or "{port}" for the handler to fill in.
std::string redirect(std::string_view status, std::string_view location) {
    return response_head(status, fmt::format("Location: {}\r\n", location));
}

TEST(ManagerClient, RedirectsAreFollowedToPlainHttpLocations) {
    const std::string stream = std::string(chunked_head) + chunk(board_event("1")) + std::string(last_chunk);
    std::map<std::string, std::string> ten_hops{{"/stream", redirect("302 Found", "/r1")}, {"/r10", stream}};
    // Links /r1 to /r2 and so on up to /r9 to /r10. With the first hop from /stream to /r1 that
    // makes 1 + 9 = 10 redirects, the most that are followed, before /r10 answers with the stream.
    for (int i = 1; i < 10; ++i) ten_hops[fmt::format("/r{}", i)] = redirect("302 Found", fmt::format("/r{}", i + 1));
    std::map<std::string, std::string> eleven_hops = ten_hops;
    eleven_hops["/r10"] = redirect("302 Found", "/r11");
    // The target of the eleventh hop would serve a good stream, so the failure can come only from
    // the count of hops.
    eleven_hops["/r11"] = stream;
    // The bytes of a Location go on into the error text, and from there to the page, /health,
    // the log and the service manager: as UTF-8, U+FFFD for what is not.
    std::map<std::string, std::string> eleven_hops_to_a_bad_byte = ten_hops;
    // The literal is split before the 1 because a hex escape takes every hex digit that follows:
    // "\xaf1" would be read as one escape. None of the three bytes forms a UTF-8 sequence, so the
    // expected text shows three U+FFFD and then the 1.
    eleven_hops_to_a_bad_byte["/r10"] = redirect("302 Found", "/r\xff\xc0\xaf"
                                                              "1");
    // Kept in a variable because the same address goes into the route and into the expected text.
    const std::string closed = fmt::format("127.0.0.1:{}", closed_port());
    struct Case {
        const char* name;
        std::map<std::string, std::string> routes;
        // Left empty when the order of requests is not checked, as in the long chains.
        std::vector<std::string> paths;  // requested, in order
        std::vector<std::string> ids;
        std::string error_start;
    };
    // Locations are resolved against the URL of the hop that sent them, not the first one: "../d"
    // from /a/b/c gives /a/d, and "//host/e" keeps only the scheme. "stream/" from /stream gives
    // /stream/. Errors name the URL of the hop that failed, so texts after a redirect spell out an
    // address where the others use {url}. An https target is refused, not tried over plain HTTP.
    const std::vector<Case> cases = {
        {"301",
         {{"/stream", redirect("301 Moved Permanently", "/stream/")}, {"/stream/", stream}},
         {"/stream", "/stream/"},
         {"1"},
         "stream ended"},
        {"302",
         {{"/stream", redirect("302 Found", "/stream/")}, {"/stream/", stream}},
         {"/stream", "/stream/"},
         {"1"},
         "stream ended"},
        {"303",
         {{"/stream", redirect("303 See Other", "/stream/")}, {"/stream/", stream}},
         {"/stream", "/stream/"},
         {"1"},
         "stream ended"},
        {"307 with a body, which is not read",
         {{"/stream", "HTTP/1.1 307 Temporary Redirect\r\nLocation: stream/\r\nContent-Length: 13\r\n\r\n"
                      "data: {}\n\nxx"},
          {"/stream/", stream}},
         {"/stream", "/stream/"},
         {"1"},
         "stream ended"},
        {"308 to an absolute URL",
         {{"/stream", redirect("308 Permanent Redirect", "http://127.0.0.1:{port}/v2/events?since=0")},
          {"/v2/events?since=0", stream}},
         {"/stream", "/v2/events?since=0"},
         {"1"},
         "stream ended"},
        {"relative locations resolved against each hop",
         {{"/stream", redirect("307 Temporary Redirect", "/a/b/c")},
          {"/a/b/c", redirect("307 Temporary Redirect", "../d")},
          {"/a/d", redirect("307 Temporary Redirect", "//127.0.0.1:{port}/e")},
          {"/e", stream}},
         {"/stream", "/a/b/c", "/a/d", "/e"},
         {"1"},
         "stream ended"},
        {"ten hops", ten_hops, {}, {"1"}, "stream ended"},
        {"an eleventh hop",
         eleven_hops,
         {},
         {},
         "stream connect failed: more than 10 redirects: HTTP status 302 Found from http://127.0.0.1:{port}/r10 to "
         "'/r11'"},
        {"an eleventh hop to a Location that is not UTF-8",
         eleven_hops_to_a_bad_byte,
         {},
         {},
         "stream connect failed: more than 10 redirects: HTTP status 302 Found from http://127.0.0.1:{port}/r10 to "
         "'/r\uFFFD\uFFFD\uFFFD1'"},
        {"a Location that is not UTF-8",
         {{"/stream", redirect("302 Found", "/a\xff")}},
         {"/stream"},
         {},
         "stream connect failed: HTTP status 302 Found from {url}: invalid Location '/a\uFFFD': "},
        {"an https location",
         {{"/stream", redirect("307 Temporary Redirect", "https://127.0.0.1:{port}/stream/")}},
         {"/stream"},
         {},
         "stream connect failed: HTTP status 307 Temporary Redirect from {url}: Location "
         "'https://127.0.0.1:{port}/stream/' is not a plain http:// URL"},
        {"no Location",
         {{"/stream", response_head("301 Moved Permanently")}},
         {"/stream"},
         {},
         "stream connect failed: HTTP status 301 Moved Permanently from {url}: no Location header"},
        {"a bad Location",
         {{"/stream", redirect("302 Found", "/a b")}},
         {"/stream"},
         {},
         "stream connect failed: HTTP status 302 Found from {url}: invalid Location '/a b': "},
        {"to an error status",
         {{"/stream", redirect("302 Found", "/gone")}},
         {"/stream", "/gone"},
         {},
         "stream returned error status: HTTP status 404 Not Found for http://127.0.0.1:{port}/gone"},
        {"to an unusable port",
         {{"/stream", redirect("302 Found", "http://127.0.0.1:99999/")}},
         {"/stream"},
         {},
         "stream connect failed: after redirects to http://127.0.0.1:99999/: invalid port '99999'"},
        {"to a closed port",
         {{"/stream", redirect("307 Temporary Redirect", "http://" + closed + "/x")}},
         {"/stream"},
         {},
         fmt::format("stream connect failed: after redirects to http://{0}/x: connecting to {0}: ", closed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutedServer routed(c.routes);
        expect_outcome(follow(routed.server().url()), c.ids, c.error_start, routed.server());
        if (!c.paths.empty()) {
            EXPECT_EQ(routed.paths(), c.paths);
        }
    }
}

TEST(ManagerClient, AnEncodedBodyFailsTheConnection) {
    const std::string events = chunk(board_event("1")) + std::string(last_chunk);
    // The fields bring their own CR LF; the one in the pattern is the blank line that ends the
    // header.
    auto head = [](std::string_view fields) {
        return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n{}\r\n", fields);
    };
    auto refused = [](std::string_view coding) {
        // Here {{url}} comes out of fmt as {url}, which expect_outcome replaces later by the
        // server's address.
        return fmt::format("stream connect failed: the response from {{url}} has Content-Encoding '{}', which was "
                           "not asked for and cannot be read",
                           coding);
    };
    struct Case {
        std::string response;
        std::vector<std::string> ids;
        std::string error_start;
    };
    // Codings are compared without regard to case, and identity, alone or repeated, changes
    // nothing, nor does an empty value. The text quotes the value of the field at fault as it was
    // sent: "identity, gzip" whole when both stand in one field, but only "x-custom" when it has a
    // field of its own. A byte that is not UTF-8 is shown as U+FFFD.
    const std::vector<Case> cases = {
        {head("Content-Encoding: gzip\r\n") + events, {}, refused("gzip")},
        {head("Content-Encoding: deflate\r\n") + events, {}, refused("deflate")},
        {head("Content-Encoding: BR\r\n") + events, {}, refused("BR")},
        {head("Content-Encoding: identity, gzip\r\n") + events, {}, refused("identity, gzip")},
        {head("Content-Encoding: identity\r\nContent-Encoding: x-custom\r\n") + events, {}, refused("x-custom")},
        {head("Content-Encoding: identity\r\n") + events, {"1"}, "stream ended"},
        {head("Content-Encoding: Identity , identity\r\n") + events, {"1"}, "stream ended"},
        {head("Content-Encoding:\r\n") + events, {"1"}, "stream ended"},
        {head("Content-Encoding: x-\xff\r\n") + events, {}, refused("x-\uFFFD")},
        // Nothing to read, so nothing that could be misread.
        {"HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", {}, "stream ended"},
    };
    for (const auto& c : cases) {
        // The cases have no name, so the response's header, up to its blank line, labels a
        // failure.
        SCOPED_TRACE(c.response.substr(0, c.response.find("\r\n\r\n")));
        LoopbackServer server([&](tcp::socket& socket, std::size_t) { send(socket, c.response); });
        expect_outcome(follow(server.url()), c.ids, c.error_start, server);
    }
}

TEST(ManagerClient, SendsTheGetWithOnlyHostAndAccept) {
    struct Case {
        const char* url;  // with "{port}"
        const char* request_line;
        const char* host;  // with "{port}"
    };
    // The target is sent as written, with its percent escapes and query, but without the fragment,
    // which is not part of a request. An empty path becomes "/", so "?since=3#top" is asked for as
    // "/?since=3". The scheme is matched whatever its case, and Host keeps the name from the URL
    // instead of the address it resolves to.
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
        LoopbackServer server(
            [](tcp::socket& socket, std::size_t) { send(socket, "HTTP/1.1 204 No Content\r\n\r\n"); });
        auto fill = [&](const char* pattern) {
            return fmt::format(fmt::runtime(pattern), fmt::arg("port", server.port()));
        };
        Outcome outcome = follow(fill(c.url));
        EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
        // The whole request head is compared, so an added field, such as a User-Agent, or another
        // order of the fields fails the test.
        EXPECT_EQ(server.request(0),
                  fmt::format("{}\r\nHost: {}\r\nAccept: text/event-stream\r\n\r\n", c.request_line, fill(c.host)));
    }
}

TEST(ManagerClient, ConnectsToAnIpv6Literal) {
    // An optional, so that the constructor can run inside the try block while the server lives on
    // for the rest of the test.
    std::optional<LoopbackServer> server;
    try {
        server.emplace([](tcp::socket& socket, std::size_t) { send(socket, "HTTP/1.1 204 No Content\r\n\r\n"); },
                       net::ip::make_address("::1"));
    } catch (const boost::system::system_error&) {
        // Leaves the test and marks it as skipped, so a machine without ::1 does not count as a
        // failure.
        GTEST_SKIP() << "no IPv6 loopback address here";
    }
    Outcome outcome = follow(server->url());
    EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
    // The brackets belong in Host: without them the colons of the address could not be told from
    // the one before the port.
    EXPECT_EQ(server->request(0).substr(0, server->request(0).find("\r\nAccept")),
              fmt::format("GET /stream HTTP/1.1\r\nHost: [::1]:{}", server->port()));
}

TEST(ManagerClient, UnusableUrlsFailTheConnectionCleanly) {
    struct Case {
        std::string url;
        std::string error_start;
    };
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
        // Stops the test if opening succeeded, because the next line reads the optional.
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
    // The reason after the prefix comes from the system and may be worded differently elsewhere,
    // so it only has to be there.
    EXPECT_GT(outcome.connect_error->size(), start.size());
}

TEST(ManagerClient, SilenceLongerThanTheReadTimeoutEndsTheAttempt) {
    struct Case {
        const char* name;
        std::string response;
        std::string error_start;
    };
    // The two cases time out at different stages. An empty response leaves the client waiting for
    // a header, so opening fails; the other delivers a header and a full chunk but no last chunk,
    // so the silence falls into the body and is a read error.
    const std::vector<Case> cases = {
        {"no response header", "", "stream connect failed: reading the response header: "},
        {"silent body", std::string(chunked_head) + chunk(board_event("1")), "stream read error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, c.response);
            // Keeps the connection open after the answer. If the handler returned, the client
            // would see the end of the connection and not silence.
            wait_for_close(socket);
        });
        // Short, so that the test does not have to sit through the default timeout. nullptr means
        // that no one watches the count.
        Outcome outcome = follow(server.url(), nullptr, ClientTimings{.read_timeout = 200ms});
        std::string error = outcome.connect_error.value_or(outcome.end_error);
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        EXPECT_GT(error.size(), c.error_start.size());
    }
}

// Every part of the response that is buffered until it ends has a bound; a peer that never
// ends one is cut off there with the part named, long before the bytes it sends run out.
TEST(ManagerClient, APartOfTheResponseThatNeverEndsIsCutOffAtItsBound) {
    // 64 KiB is well over the bounds named in the expected texts, 8 KiB for the header and 16 KiB
    // for chunk-size lines and the trailer, so the client has to give up before it has taken all
    // of it.
    const std::string past_the_bound(64 * 1024, 'x');
    const std::string chunked_start = std::string(chunked_head) + chunk(board_event("1"));
    struct Case {
        const char* name;
        std::string response;  // the peer then keeps the connection open
        std::vector<std::string> ids;
        std::string error;
    };
    // None of the parts is ever finished. In the cases made of zeros the chunk size stays 0
    // however many digits arrive, so no overflow could stop the reading; the length of the line
    // must. The trailer case with a complete field still lacks the blank line that would end the
    // trailer. Where a whole chunk came first, its feed is expected before the error.
    const std::vector<Case> cases = {
        {"a header field",
         "HTTP/1.1 200 OK\r\nX-Long: " + past_the_bound,
         {},
         "stream connect failed: reading the response header: the response header is longer than 8 KiB"},
        {"header fields without end",
         "HTTP/1.1 200 OK\r\n" + std::string(4 * 1024, '\n') + past_the_bound,
         {},
         "stream connect failed: reading the response header: "},
        {"an interim response's header",
         "HTTP/1.1 100 Continue\r\nX-Long: " + past_the_bound,
         {},
         "stream connect failed: reading the response header: the response header is longer than 8 KiB"},
        {"chunk extensions",
         chunked_start + "5;x=" + past_the_bound,
         {"1"},
         "stream read error: a chunk-size line is longer than 16 KiB"},
        {"the first chunk's size",
         std::string(chunked_head) + std::string(64 * 1024, '0'),
         {},
         "stream read error: a chunk-size line is longer than 16 KiB"},
        {"a chunk size of endless zeros",
         chunked_start + std::string(64 * 1024, '0'),
         {"1"},
         "stream read error: a chunk-size line is longer than 16 KiB"},
        {"the trailer",
         chunked_start + "0\r\nX-Trailer: " + past_the_bound,
         {"1"},
         "stream read error: the trailer after the last chunk is longer than 16 KiB"},
        {"trailer fields without end",
         chunked_start + "0\r\n" + std::string(32 * 1024, 'a') + ": b\r\n",
         {"1"},
         "stream read error: the trailer after the last chunk is longer than 16 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, c.response);
            // With the connection still open, the cut-off must come from the bound and not from
            // the end of the input.
            wait_for_close(socket);
        });
        const Outcome outcome = follow(server.url());
        EXPECT_EQ(outcome.ids, c.ids);
        const std::string error = outcome.connect_error.value_or(outcome.end_error);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // follow_stream leaves unreadable false when opening fails, so the flag is asked for only
        // of errors met in the body.
        EXPECT_TRUE(outcome.connect_error || outcome.unreadable);
    }
}

// Just inside the bounds, the same parts are read as usual.
TEST(ManagerClient, PartsWithinTheirBoundsAreRead) {
    const std::string events = chunk(board_event("1")) + chunk(board_event("2"));
    // A 7 KiB field stays under the 8 KiB header bound, and a 12 KiB chunk extension and trailer
    // under 16 KiB. {:012x} pads the size with zeros: the event is 30 bytes, hex 1e, so the line
    // reads 00000000001e and must still mean 30.
    const std::vector<std::string> responses = {
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Long: " + std::string(7 * 1024, 'h') +
            "\r\nTransfer-Encoding: chunked\r\n\r\n" + events + std::string(last_chunk),
        std::string(chunked_head) + fmt::format("{:012x}\r\n{}\r\n", board_event("1").size(), board_event("1")) +
            fmt::format("{:x};x={}\r\n{}\r\n", board_event("2").size(), std::string(12 * 1024, 'e'), board_event("2")) +
            std::string(last_chunk),
        std::string(chunked_head) + events + "0\r\nX-Trailer: " + std::string(12 * 1024, 't') + "\r\n\r\n",
    };
    for (const auto& response : responses) {
        // Cut to 120 characters because the responses are many KiB long.
        SCOPED_TRACE(response.substr(0, 120));
        LoopbackServer server([&](tcp::socket& socket, std::size_t) {
            send(socket, response);
            // The server does not close first, so "stream ended" must follow from the last chunk
            // and its trailer.
            wait_for_close(socket);
        });
        const Outcome outcome = follow(server.url());
        EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
        EXPECT_EQ(outcome.ids, (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(outcome.end_error, "stream ended");
    }
}

// What ended a stream says whether the manager sent what cannot be followed, and an answer of
// another type that gave no feed says what the manager answered.
TEST(ManagerClient, AnEndingTellsWhatTheManagerSent) {
    // type_field is either empty or a whole field with its CR LF. Content-Length is counted from
    // the body, so each answer ends properly by itself.
    auto answer = [](std::string_view type_field, std::string_view body) {
        return fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", type_field, body.size(), body);
    };
    const std::string events = "Content-Type: text/event-stream\r\n";
    const std::string html = "Content-Type: text/html\r\n";
    const std::string not_json = "data: plain words\n\n";
    struct Case {
        const char* name;
        std::string response;
        std::vector<std::string> ids;
        std::string error;  // the whole text
        bool unreadable;
    };
    // The note in brackets appears when the type is not text/event-stream and no feed was
    // delivered; one feed is enough to drop it. unreadable is true in those cases and also after a
    // bad event of any type. The type is matched without case or parameters but shown as sent, cut
    // to 64 characters and "..." when longer. In the last case \xff and \xfe become one U+FFFD
    // each, while the broken sequence \xe2\x82 becomes a single one.
    const std::vector<Case> cases = {
        {"an event stream that ends", answer(events, board_event("1")), {"1"}, "stream ended", false},
        {"an event stream that ends before a feed", answer(events, ": hi\n\n"), {}, "stream ended", false},
        {"the type's case and parameters",
         answer("Content-Type: Text/Event-Stream ; charset=utf-8\r\n", ""),
         {},
         "stream ended",
         false},
        {"a web page",
         answer(html, "<html><body>hello</body></html>"),
         {},
         "stream ended (the manager answered text/html, not text/event-stream)",
         true},
        {"the type as sent, without parameters",
         answer("Content-Type: Text/HTML;charset=UTF-8\r\n", ""),
         {},
         "stream ended (the manager answered Text/HTML, not text/event-stream)",
         true},
        {"no type",
         answer("", "{}"),
         {},
         "stream ended (the manager answered with no Content-Type, not text/event-stream)",
         true},
        {"an empty type",
         answer("Content-Type: ; q=1\r\n", ""),
         {},
         "stream ended (the manager answered with an empty Content-Type, not text/event-stream)",
         true},
        {"a long type is cut",
         answer("Content-Type: " + std::string(100, 'a') + "\r\n", ""),
         {},
         "stream ended (the manager answered " + std::string(64, 'a') + "..., not text/event-stream)",
         true},
        {"another type that gives feeds", answer(html, board_event("1")), {"1"}, "stream ended", false},
        {"another type whose read fails",
         std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"),
         {},
         "stream read error: partial message (the manager answered with no Content-Type, not text/event-stream)",
         true},
        {"a bad event",
         answer(events, board_event("1") + not_json),
         {"1"},
         "SSE data is not valid JSON: syntax error at line 1, column 1",
         true},
        {"a bad event of another type",
         answer(html, not_json),
         {},
         "SSE data is not valid JSON: syntax error at line 1, column 1 (the manager answered text/html, not "
         "text/event-stream)",
         true},
        {"a byte order mark before the first event",
         answer(events, "\xEF\xBB\xBF" + board_event("1")),
         {"1"},
         "stream ended",
         false},
        {"invalid UTF-8 in a comment", answer(events, ": \xff\n" + board_event("1")), {"1"}, "stream ended", false},
        {"a type that is not UTF-8",
         answer("Content-Type: text/\xff\xfeplain\xe2\x82\r\n", ""),
         {},
         "stream ended (the manager answered text/\uFFFD\uFFFDplain\uFFFD, not text/event-stream)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](tcp::socket& socket, std::size_t) { send(socket, c.response); });
        const Outcome outcome = follow(server.url());
        EXPECT_FALSE(outcome.connect_error) << *outcome.connect_error;
        EXPECT_EQ(outcome.ids, c.ids);
        // The whole text is compared here, not a prefix, because a note that should not be there
        // would come at its end.
        EXPECT_EQ(outcome.end_error, c.error);
        EXPECT_EQ(outcome.unreadable, c.unreadable);
    }
}

TEST(ManagerClient, AnEventThatNeverEndsIsCutOffAtTheLimit) {
    LoopbackServer server([](tcp::socket& socket, std::size_t) {
        send(socket, "HTTP/1.1 200 OK\r\n\r\ndata: ");
        // Goes 1 KiB past the limit for one event with no line end, so the event never completes
        // and its bytes keep piling up until the limit is met.
        send(socket, std::string(max_event_bytes + 1024, 'x'));
        // The body has no length and would end with the connection, so closing now would look like
        // an ordinary end.
        wait_for_close(socket);
    });
    Outcome outcome = follow(server.url());
    EXPECT_TRUE(outcome.ids.empty());
    EXPECT_FALSE(outcome.end_error.empty());
    // The wording is left open; what matters is that the cut-off is not reported as an orderly end
    // of the stream.
    EXPECT_NE(outcome.end_error, "stream ended");
}

}  // namespace
}  // namespace velmora
