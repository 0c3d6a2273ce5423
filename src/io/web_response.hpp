// How the web mirror writes a response on the wire: the header's exact bytes and the part of
// the body that is sent. Free of sockets, so that the bytes can be checked as text; the server
// sends the two in one gather write, the page from where it was composed.
#pragma once

#include <string>
#include <string_view>

#include "core/web_router.hpp"

namespace velmora {

// Replaces `head` (kept by the caller to reuse its storage) with the status line, the Date,
// the route's fields in order, the Connection field that keep-alive calls for (HTTP/1.1 says
// "close" to close, HTTP/1.0 "keep-alive" to stay open), then Content-Length, which is the
// body's length for HEAD too. `version` is as the parser gives it: 11 for HTTP/1.1.
void write_response_head(std::string& head, const WebResponse& response, unsigned version, bool keep_alive,
                         std::string_view date);

// The bytes that follow the header: none for HEAD.
inline std::string_view body_to_send(const WebResponse& response) {
    return response.omit_body ? std::string_view() : response.body_text();
}

}  // namespace velmora
