/*
 * Checks how a request target is reduced to a path, and which answer the router gives for a
 * method, a path and a shared snapshot. Tests fill a SharedSnapshot, build a Router over it with a
 * start time, take PageCaches from that router and pass both the caches and the current time into
 * route. Passing the time in makes the uptime in the health answer exact. Responses are sorted
 * into a Kind from status and headers first, and their text is then compared with what the compose
 * functions give for the same content.
 */
#include "core/web_router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/fault.hpp"
#include "core/health.hpp"
#include "core/model.hpp"
#include "core/panel_view.hpp"
#include "core/status_page.hpp"

namespace velmora {
namespace {

TEST(TargetPath, IsThePathOfTheOriginOrAbsoluteForm) {
    struct Case {
        const char* target;
        const char* path;  // empty: names no path of this server
    };
    const Case cases[] = {
        {"/", "/"},
        {"/?refresh=1&x", "/"},
        {"/?", "/"},
        {"/index.html?q", "/index.html"},
        {"//", "//"},
        {"/a?b?c", "/a"},
        {"http://plant/", "/"},
        {"HTTP://Plant:7785/?refresh=1", "/"},
        {"hTtPs://plant/x", "/x"},
        {"http://plant", "/"},
        {"http://plant?x=/y", "/"},
        {"http://[::1]:80/", "/"},
        {"http://plant//?q", "//"},
        {"http://plant/index.html", "/index.html"},
        {"ftp://plant/", ""},
        {"httpx://plant/", ""},
        {"http:/plant/", ""},
        {"*", ""},
        {"plant:7785", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_path(c.target), c.path);
    }
}

// The LengthOnly values stand for responses with omit_body set; these still hold the full text,
// from which the length is known.
enum class Kind { Page, PageLengthOnly, View, ViewLengthOnly, Health, HealthLengthOnly, NotFound, MethodNotAllowed };

// Joins the headers in their stored order, so comparing the result checks names, values, order and
// the absence of extra fields at once. No headers give an empty string.
std::string fields_of(const WebResponse& response) {
    std::string fields;
    for (const auto& [name, value] : response.headers) fields += std::string(name) + ": " + std::string(value) + ";";
    return fields;
}

// Page and view share status and content type, so Cache-Control is what tells them apart. JSON is
// recognised by the whole header string, so an additional field on a health answer would make it
// count as something else. An unexpected status throws, which fails the calling test.
Kind kind_of(const WebResponse& response) {
    const bool json = fields_of(response) == "content-type: application/json;";
    const bool view = fields_of(response).find("Cache-Control") != std::string::npos;
    switch (response.status) {
    case 200:
        if (json) return response.omit_body ? Kind::HealthLengthOnly : Kind::Health;
        if (view) return response.omit_body ? Kind::ViewLengthOnly : Kind::View;
        return response.omit_body ? Kind::PageLengthOnly : Kind::Page;
    case 503:
        if (!json) throw std::logic_error("503 without JSON");
        return response.omit_body ? Kind::HealthLengthOnly : Kind::Health;
    case 404: return Kind::NotFound;
    case 405: return Kind::MethodNotAllowed;
    default: throw std::logic_error("status " + std::to_string(response.status));
    }
}

// Every method on every target: the path alone decides between the page, the view of the
// panel, the health check and 404, then the method between the answer, its length only and 405.
TEST(Router, AnswersEachMethodOnEachTarget) {
    const char* const page_targets[] = {
        "/", "/?refresh=1", "http://plant/", "HTTP://Plant:7785/?refresh=1", "http://plant", "https://plant?x=/y"};
    const char* const view_targets[] = {"/panel", "/panel?refresh=1", "http://plant/panel",
                                        "HTTPS://Plant:7785/panel?"};
    const char* const health_targets[] = {"/health", "/health?full", "http://plant/health"};
    // Near misses such as "/health/", "/Health" and "/healthz" show that paths are matched whole
    // and with case.
    const char* const other_targets[] = {"/index.html",  "/favicon.ico",
                                         "//",           "http://plant/index.html",
                                         "ftp://plant/", "*",
                                         "plant:7785",   "",
                                         "/health/",     "/Health",
                                         "/healthz",     "/panel/",
                                         "/Panel",       "/panel.html",
                                         "/panels"};
    // There is no column for the other targets, since they give 404 whatever the method is.
    struct Method {
        const char* name;
        Kind on_page;
        Kind on_view;
        Kind on_health;
    };
    const Method methods[] = {
        {"GET", Kind::Page, Kind::View, Kind::Health},
        {"HEAD", Kind::PageLengthOnly, Kind::ViewLengthOnly, Kind::HealthLengthOnly},
        {"POST", Kind::MethodNotAllowed, Kind::MethodNotAllowed, Kind::MethodNotAllowed},
        {"PUT", Kind::MethodNotAllowed, Kind::MethodNotAllowed, Kind::MethodNotAllowed},
        {"DELETE", Kind::MethodNotAllowed, Kind::MethodNotAllowed, Kind::MethodNotAllowed},
        {"OPTIONS", Kind::MethodNotAllowed, Kind::MethodNotAllowed, Kind::MethodNotAllowed},
        {"BREW", Kind::MethodNotAllowed, Kind::MethodNotAllowed, Kind::MethodNotAllowed},
        {"get", Kind::MethodNotAllowed, Kind::MethodNotAllowed, Kind::MethodNotAllowed},  // methods are case-sensitive
    };
    // Both flags are set because the shared check below expects status 200 from the health
    // targets.
    Snapshot content;
    content.data_ok = true;
    content.panel_ok = true;
    content.rows = {CueRow{1, "1A2 3456", 12, OrderState::Production}};
    content.panel_shown.record({"1 1A2 3456", "", "", ""}, 4, PagePlace{1, 1}, LocalDateTime{});
    const auto snapshot = std::make_shared<SharedSnapshot>();
    *snapshot->write() = content;
    // Taking the expected text from the compose functions ties this test to which document is
    // served, not to its wording.
    const std::string page = compose_status_page(make_index_template(content));
    const std::string view = compose_panel_view(make_panel_view(content));
    // The start lies an hour after the clock's epoch, so an uptime counted from the epoch would
    // show up as 3690 instead of 90. The extra 999 ms show that part seconds are dropped: 90,999
    // ms must read 90, not 91.
    const auto started = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto now = started + std::chrono::milliseconds(90'999);
    const std::string health_json = compose_health(make_health(content), 90);
    const Router routes = router(snapshot, started);
    // One set of caches serves the whole test, so later requests must give the same text even
    // after earlier ones have used it.
    PageCaches pages = routes.page_caches();

    // ASSERT_EQ returns from this lambda alone, so a wrong kind skips the detailed checks for that
    // request while the loops go on with the next one.
    const auto expect = [&](const char* method, const char* target, Kind kind) {
        SCOPED_TRACE(std::string(method) + " " + target);
        const WebResponse response = routes.route(method, target, pages, now);
        ASSERT_EQ(kind_of(response), kind);
        const std::string fields = fields_of(response);
        switch (kind) {
        case Kind::Page:
        case Kind::PageLengthOnly:
            EXPECT_EQ(fields, "content-type: text/html; charset=utf-8;");
            EXPECT_EQ(response.body_text(), page);  // HEAD's Content-Length is the page's
            break;
        case Kind::View:
        case Kind::ViewLengthOnly:
            EXPECT_EQ(fields, "content-type: text/html; charset=utf-8;Cache-Control: no-store;");
            EXPECT_EQ(response.body_text(), view);
            break;
        case Kind::Health:
        case Kind::HealthLengthOnly:
            // kind_of gives Health for 503 as well as 200, so the status needs its own check.
            EXPECT_EQ(response.status, 200u);
            EXPECT_EQ(response.body_text(), health_json);
            break;
        case Kind::NotFound:
            EXPECT_EQ(fields, "");
            EXPECT_EQ(response.body_text(), "");
            break;
        case Kind::MethodNotAllowed:
            EXPECT_EQ(fields, "Allow: GET, HEAD;");
            EXPECT_EQ(response.body_text(), "");
            break;
        }
    };
    // 8 methods on 28 targets make 224 requests. The last loop expects 404 even for POST, so an
    // unknown path takes precedence over an unsupported method.
    for (const Method& method : methods) {
        for (const char* target : page_targets) expect(method.name, target, method.on_page);
        for (const char* target : view_targets) expect(method.name, target, method.on_view);
        for (const char* target : health_targets) expect(method.name, target, method.on_health);
        for (const char* target : other_targets) expect(method.name, target, Kind::NotFound);
    }
}

// 200 exactly while the data and the panel are both OK; 503 otherwise, for HEAD too, so that a
// monitor may check the status alone.
TEST(Router, HealthStatusFollowsTheDataAndThePanel) {
    struct Case {
        bool data_ok;
        bool panel_ok;
        unsigned status;
    };
    const Case cases[] = {{true, true, 200}, {false, true, 503}, {true, false, 503}, {false, false, 503}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.data_ok) + " " + std::to_string(c.panel_ok));
        const auto snapshot = std::make_shared<SharedSnapshot>();
        // What write() returns is a temporary that ends with its statement, so the lock is free
        // again before route needs it.
        snapshot->write()->data_ok = c.data_ok;
        snapshot->write()->panel_ok = c.panel_ok;
        const auto started = std::chrono::steady_clock::time_point{};
        const Router routes = router(snapshot, started);
        PageCaches pages = routes.page_caches();
        for (const char* method : {"GET", "HEAD"}) {
            const WebResponse response = routes.route(method, "/health", pages, started + std::chrono::seconds(3));
            EXPECT_EQ(response.status, c.status) << method;
            EXPECT_EQ(response.body_text(), compose_health(make_health(*snapshot->read()), 3)) << method;
        }
    }
}

// The lock is taken only for the page, the view and the health check: a request for another
// path or with another method is answered as ever, one for any of them is abandoned.
TEST(Router, PoisonedSnapshotFailsOnlyThePage) {
    const auto snapshot = std::make_shared<SharedSnapshot>();
    try {
        // The guard needs a name to live until the throw: its destruction during unwinding is what
        // poisons the snapshot.
        auto guard = snapshot->write();
        throw std::runtime_error("writer failed mid-update");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(snapshot->poisoned());
    const auto now = std::chrono::steady_clock::time_point{};
    const Router routes = router(snapshot, now);
    PageCaches pages = routes.page_caches();
    // These answers arrive despite the poisoning, which shows that path and method are judged
    // before the snapshot is touched.
    EXPECT_EQ(routes.route("GET", "/other", pages, now).status, 404u);
    EXPECT_EQ(routes.route("POST", "/", pages, now).status, 405u);
    EXPECT_EQ(routes.route("POST", "/health", pages, now).status, 405u);
    EXPECT_EQ(routes.route("POST", "/panel", pages, now).status, 405u);
    for (const char* target : {"/", "/panel", "/health"}) {
        SCOPED_TRACE(target);
        // The exception leaves route itself, so the caller gets no response object, not even an
        // error status.
        EXPECT_THROW(routes.route("GET", target, pages, now), PanicUnwind);
        EXPECT_THROW(routes.route("HEAD", target, pages, now), PanicUnwind);
    }
}

}  // namespace
}  // namespace velmora
