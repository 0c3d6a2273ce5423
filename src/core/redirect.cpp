/*
 * Computes the address to request next when a server answers with a redirect. The caller tests the
 * status code first, then passes the current URL and the Location value, which are parsed,
 * resolved and checked in turn. Failures come back as errors with readable text, and a resolved
 * URL passes through a last cleanup of its path.
 */
#include "core/redirect.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace velmora {

namespace {

// Reference resolution drops ".." segments that would climb above the root ("../../../g" on
// "http://a/b/c/d" is "http://a/g"); Boost.URL 1.81 keeps them, and a server may refuse or
// misread such a path.
std::string without_segments_above_root(const boost::urls::url& resolved) {
    std::string text(resolved.buffer());
    const auto path_at = static_cast<std::size_t>(resolved.encoded_path().data() - resolved.buffer().data());
    auto at = [&](std::string_view segment) { return text.compare(path_at, segment.size(), segment) == 0; };
    while (at("/../")) text.erase(path_at, 3);
    if (at("/..")) {
        const std::size_t after = path_at + 3;
        if (after == text.size() || text[after] == '?' || text[after] == '#') text.erase(path_at + 1, 2);
    }
    return text;
}

}  // namespace

bool is_followed_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> resolve_redirect(std::string_view current_url, std::string_view location) {
    if (location.empty()) return Error("no Location header");
    auto base = boost::urls::parse_uri(current_url);
    if (!base) return Error(fmt::format("invalid URL '{}': {}", current_url, base.error().message()));
    auto reference = boost::urls::parse_uri_reference(location);
    if (!reference) return Error(fmt::format("invalid Location '{}': {}", location, reference.error().message()));

    boost::urls::url resolved;
    if (auto done = boost::urls::resolve(*base, *reference, resolved); !done) {
        return Error(fmt::format("cannot resolve Location '{}': {}", location, done.error().message()));
    }
    // Checked after resolution, because a relative Location takes its scheme from the current URL.
    if (resolved.scheme_id() != boost::urls::scheme::http) {
        return Error(fmt::format("Location '{}' is not a plain http:// URL", location));
    }
    return without_segments_above_root(resolved);
}

}  // namespace velmora
