/*
 * Pins down how a method and a request target become a response. The target is first reduced to a
 * path; the path picks the page or 404, and only then does the method pick the page, its length
 * alone or 405. The page is built from a snapshot shared behind a lock, so a writer that failed
 * while holding that lock makes page requests throw, while the other answers stay available.
 */
#include "core/web_router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/fault.hpp"
#include "core/model.hpp"
#include "core/page.hpp"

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

// The four outcomes a request can have here, so that the tables below can name one in a single
// word.
enum class Kind { Page, PageLengthOnly, NotFound, MethodNotAllowed };

// Folds the status and omit_body into one outcome. GET and HEAD both answer 200 and differ only in
// omit_body. A status outside these three throws, which fails the test instead of passing for a
// known outcome.
Kind kind_of(const WebResponse& response) {
    switch (response.status) {
    case 200: return response.omit_body ? Kind::PageLengthOnly : Kind::Page;
    case 404: return Kind::NotFound;
    case 405: return Kind::MethodNotAllowed;
    default: throw std::logic_error("status " + std::to_string(response.status));
    }
}

// Every method on every target: the path alone decides between the page and 404, then the
// method between the page, its length only and 405.
TEST(Router, AnswersEachMethodOnEachTarget) {
    const char* const page_targets[] = {
        "/", "/?refresh=1", "http://plant/", "HTTP://Plant:7785/?refresh=1", "http://plant", "https://plant?x=/y"};
    const char* const other_targets[] = {"/index.html", "/favicon.ico", "//", "http://plant/index.html", "ftp://plant/",
                                         "*",           "plant:7785",   ""};
    struct Method {
        const char* name;
        Kind on_page;
    };
    const Method methods[] = {
        {"GET", Kind::Page},
        {"HEAD", Kind::PageLengthOnly},
        {"POST", Kind::MethodNotAllowed},
        {"PUT", Kind::MethodNotAllowed},
        {"DELETE", Kind::MethodNotAllowed},
        {"OPTIONS", Kind::MethodNotAllowed},
        {"BREW", Kind::MethodNotAllowed},
        {"get", Kind::MethodNotAllowed},  // methods are case-sensitive
    };
    Snapshot content;
    content.data_ok = true;
    content.rows = {CueRow{1, "1A2 3456", 12, OrderState::Production}};
    const auto snapshot = std::make_shared<SharedSnapshot>();
    *snapshot->write() = content;
    // Composed straight from the content, without the router, so comparing bodies shows that the
    // router served what the snapshot holds. The write guard above is a temporary and is gone at
    // the end of its statement, before a request needs the snapshot.
    const std::string page = compose_page(make_index_template(content));
    const Router routes = router(snapshot);
    // One cache serves all the requests below, so an answer must not depend on which requests came
    // before it.
    PageCache pages = routes.page_cache();

    // The ASSERT inside returns from this lambda only, so the remaining pairs of method and target
    // are still tried.
    const auto expect = [&](const char* method, const char* target, Kind kind) {
        SCOPED_TRACE(std::string(method) + " " + target);
        const WebResponse response = routes.route(method, target, pages);
        ASSERT_EQ(kind_of(response), kind);
        std::string fields;
        // Joining all headers into one string also checks their number and order: an additional
        // header would change the text.
        for (const auto& [name, value] : response.headers)
            fields += std::string(name) + ": " + std::string(value) + ";";
        switch (kind) {
        case Kind::Page:
        case Kind::PageLengthOnly:
            EXPECT_EQ(fields, "content-type: text/html; charset=utf-8;");
            EXPECT_EQ(response.body_text(), page);  // HEAD's Content-Length is the page's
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
    for (const Method& method : methods) {
        for (const char* target : page_targets) expect(method.name, target, method.on_page);
        for (const char* target : other_targets) expect(method.name, target, Kind::NotFound);
    }
}

// The lock is taken only for the page: a request for another path or with another method is
// answered as ever, one for the page is abandoned.
TEST(Router, PoisonedSnapshotFailsOnlyThePage) {
    const auto snapshot = std::make_shared<SharedSnapshot>();
    try {
        // The guard needs a name: it must live until the throw unwinds this block, because being
        // destroyed during that unwinding is what leaves the snapshot poisoned. A temporary would
        // be released before the throw.
        auto guard = snapshot->write();
        throw std::runtime_error("writer failed mid-update");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(snapshot->poisoned());
    const Router routes = router(snapshot);
    PageCache pages = routes.page_cache();
    EXPECT_EQ(routes.route("GET", "/other", pages).status, 404u);
    EXPECT_EQ(routes.route("POST", "/", pages).status, 405u);
    EXPECT_THROW(routes.route("GET", "/", pages), PanicUnwind);
    // HEAD fails as GET does, since the length it reports is that of the composed page.
    EXPECT_THROW(routes.route("HEAD", "/", pages), PanicUnwind);
}

}  // namespace
}  // namespace velmora
