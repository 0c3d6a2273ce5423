/*
 * Routes requests straight through the router, with no socket or event loop, and compares each
 * head that write_response_head produces with text put together by hand. The refusals that come
 * before routing are built with empty_response instead. Version, keep-alive and date are arguments
 * of the writer, so one response can be checked under several connection states.
 */
#include "io/web_response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/model.hpp"
#include "core/web_router.hpp"

namespace velmora {
namespace {

// Passed to the writer rather than read from a clock, so the expected bytes are the same on each
// run.
constexpr std::string_view date = "Fri, 07 Mar 2025 05:05:09 GMT";

// Every byte of the header, for each kind of response the server sends and each way a
// connection goes on or ends; the body that follows it is the page, or nothing.
TEST(HttpResponse, HeadIsWrittenByteForByte) {
    // Nothing writes to this snapshot later, so the page copied below is also the one the routed
    // cases must return.
    const auto snapshot = std::make_shared<SharedSnapshot>();
    const std::chrono::steady_clock::time_point started{};
    const Router routes = router(snapshot, started);
    PageCaches pages = routes.page_caches();
    const std::string page = *pages.status.page();
    const std::string length = std::to_string(page.size());
    const std::string page_fields = "content-type: text/html; charset=utf-8\r\n";

    // Kept in a variable because its case needs it twice: as the response and for the length and
    // text of its body.
    const WebResponse health_check = routes.route("GET", "/health", pages, started);
    const std::string close = "Connection: close\r\n";
    // This and page_length end with the blank line that closes the head, so they must come last in
    // a case's fields.
    const std::string no_body = "Content-Length: 0\r\n\r\n";
    const std::string page_length = "Content-Length: " + length + "\r\n\r\n";

    struct Case {
        const char* name;
        WebResponse response;
        // Ten times the major version plus the minor, as Beast counts it: 11 is HTTP/1.1.
        unsigned version;
        // HTTP/1.1 persists by default, so only closing adds a Connection field; in HTTP/1.0 only
        // keeping alive does.
        bool keep_alive;
        const char* status_line;
        std::string fields;  // after the Date
        std::string sent;    // the body's bytes that follow the head
    };
    const Case cases[] = {
        {"GET, kept alive", routes.route("GET", "/", pages, started), 11, true, "HTTP/1.1 200 OK",
         page_fields + page_length, page},
        {"GET, closing", routes.route("GET", "/", pages, started), 11, false, "HTTP/1.1 200 OK",
         page_fields + close + page_length, page},
        {"GET over HTTP/1.0, kept alive on request", routes.route("GET", "/", pages, started), 10, true,
         "HTTP/1.0 200 OK", page_fields + "Connection: keep-alive\r\n" + page_length, page},
        {"GET over HTTP/1.0, closing", routes.route("GET", "/", pages, started), 10, false, "HTTP/1.0 200 OK",
         page_fields + page_length, page},
        {"HEAD: the page's length, no body", routes.route("HEAD", "/", pages, started), 11, true, "HTTP/1.1 200 OK",
         page_fields + page_length, ""},
        {"health, degraded", health_check, 11, true, "HTTP/1.1 503 Service Unavailable",
         "content-type: application/json\r\nContent-Length: " + std::to_string(health_check.body_text().size()) +
             "\r\n\r\n",
         std::string(health_check.body_text())},
        {"another path", routes.route("GET", "/x", pages, started), 11, true, "HTTP/1.1 404 Not Found", no_body, ""},
        {"another method", routes.route("POST", "/", pages, started), 11, true, "HTTP/1.1 405 Method Not Allowed",
         "Allow: GET, HEAD\r\n" + no_body, ""},
        {"header too large", empty_response(431), 11, false, "HTTP/1.1 431 Request Header Fields Too Large",
         close + no_body, ""},
        {"body too large", empty_response(413), 11, false, "HTTP/1.1 413 Payload Too Large", close + no_body, ""},
        {"malformed", empty_response(400), 11, false, "HTTP/1.1 400 Bad Request", close + no_body, ""},
    };
    // One string for all, as a connection reuses its own: nothing of a longer head may remain.
    std::string head(4096, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_response_head(head, c.response, c.version, c.keep_alive, date);
        EXPECT_EQ(head, std::string(c.status_line) + "\r\nDate: " + std::string(date) + "\r\n" + c.fields);
        // Checked apart from the head, since a HEAD reply announces the page's length yet sends
        // nothing.
        EXPECT_EQ(body_to_send(c.response), c.sent);
    }
}

}  // namespace
}  // namespace velmora
