// Where a redirect of the manager's stream leads: pure URL reference resolution, so that the
// stream client only decides whether to follow.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora {

// The status codes of a redirect that a GET follows with the same request.
bool is_followed_redirect(unsigned status);

// The absolute URL that the Location value refers to, resolved against the URL that answered
// with it (RFC 3986 reference resolution, so relative, absolute-path and scheme-relative
// references all work). Errors, each naming the location: none given, not a URI reference,
// or a result that is not a plain http:// URL.
Result<std::string> resolve_redirect(std::string_view current_url, std::string_view location);

}  // namespace velmora
