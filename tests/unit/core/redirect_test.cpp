/*
 * Checks how a Location header is turned into the next URL to request, given the URL that
 * answered. One table holds references that resolve, compared as complete URLs; the other holds
 * those that are refused, compared by the start of the error text. Both go through
 * resolve_redirect, whose result is either a URL or an error, so each test asserts which one it
 * got before reading it.
 */
#include "core/redirect.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ResolveRedirect, ResolvesReferencesAgainstTheAnsweringUrl) {
    struct Case {
        const char* base;
        const char* location;
        const char* expected;
    };
    // The reference resolution examples of RFC 3986 (section 5.4), with an http base.
    const char* rfc_base = "http://a/b/c/d;p?q";
    // The base loses what follows its last slash before a relative path is added: "../events?x=1"
    // on /api/stream starts from /api/, steps up to / and gives /events?x=1. Surplus ".." steps
    // stop at the root, and a segment such as "..x" is an ordinary name. A lone "?b=2" keeps the
    // path and replaces the query.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:7779/stream", "/stream/", "http://127.0.0.1:7779/stream/"},
        {"http://127.0.0.1:7779/stream", "stream/", "http://127.0.0.1:7779/stream/"},
        {"http://127.0.0.1:7779/api/stream", "../events?x=1", "http://127.0.0.1:7779/events?x=1"},
        {"http://127.0.0.1:7779/stream", "http://10.0.0.2:8080/feed", "http://10.0.0.2:8080/feed"},
        {"http://127.0.0.1:7779/stream", "//[::1]:81/feed", "http://[::1]:81/feed"},
        {"http://127.0.0.1:7779/stream?a=1", "?b=2", "http://127.0.0.1:7779/stream?b=2"},
        {"http://127.0.0.1:7779/stream", "HTTP://Host/up", "HTTP://Host/up"},
        {rfc_base, "g", "http://a/b/c/g"},
        {rfc_base, "./g", "http://a/b/c/g"},
        {rfc_base, "g/", "http://a/b/c/g/"},
        {rfc_base, "/g", "http://a/g"},
        {rfc_base, "//g", "http://g"},
        {rfc_base, "?y", "http://a/b/c/d;p?y"},
        {rfc_base, "g?y", "http://a/b/c/g?y"},
        {rfc_base, "#s", "http://a/b/c/d;p?q#s"},
        {rfc_base, ";x", "http://a/b/c/;x"},
        {rfc_base, ".", "http://a/b/c/"},
        {rfc_base, "..", "http://a/b/"},
        {rfc_base, "../g", "http://a/b/g"},
        {rfc_base, "../../g", "http://a/g"},
        {rfc_base, "../../../g", "http://a/g"},
        {rfc_base, "/./g", "http://a/g"},
        {rfc_base, "g/../h", "http://a/b/c/h"},
        {rfc_base, "g;x=1/../y", "http://a/b/c/y"},
        {rfc_base, "../../../../g", "http://a/g"},
        {rfc_base, "../../..", "http://a/"},
        {rfc_base, "/../g/..", "http://a/"},
        {rfc_base, "/../..?x", "http://a/?x"},
        {rfc_base, "/..x/g", "http://a/..x/g"},
        {rfc_base, "//h/../g", "http://h/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " + " << c.location);
        auto resolved = resolve_redirect(c.base, c.location);
        // A failed assertion leaves the whole test, so the result is not dereferenced without a
        // value.
        ASSERT_TRUE(resolved.ok()) << resolved.error().full_text();
        EXPECT_EQ(*resolved, c.expected);
    }
}

TEST(ResolveRedirect, LocationsThatCannotBeFollowedSayWhy) {
    struct Case {
        const char* location;
        const char* error_start;
    };
    // Entries ending in ": " pin the quoted location and leave the reason after it open; the
    // others name a missing header or a scheme other than http.
    const std::vector<Case> cases = {
        {"", "no Location header"},
        {"https://127.0.0.1/stream/", "Location 'https://127.0.0.1/stream/' is not a plain http:// URL"},
        {"ftp://host/x", "Location 'ftp://host/x' is not a plain http:// URL"},
        {"mailto:x@y", "Location 'mailto:x@y' is not a plain http:// URL"},
        {"/a b", "invalid Location '/a b': "},
        {"http://[::1/x", "invalid Location 'http://[::1/x': "},
        {"%zz", "invalid Location '%zz': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto resolved = resolve_redirect("http://127.0.0.1:7779/stream", c.location);
        ASSERT_FALSE(resolved.ok()) << *resolved;
        const std::string text = resolved.error().full_text();
        // Only as many characters as error_start has are compared, and the full text is printed on
        // a mismatch.
        EXPECT_EQ(text.substr(0, std::string_view(c.error_start).size()), c.error_start) << text;
    }
}

}  // namespace
}  // namespace velmora
