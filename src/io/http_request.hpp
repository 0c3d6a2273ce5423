// How the web mirror reads one request: the parser and its bounds, what a failed read means
// for the reply, and which path a target names. Free of sockets, so that the same rules can be driven with bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

// The body is read in chunks into a scratch buffer and thrown away.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

enum class ReadOutcome { Request, Dropped, HeaderTooLarge, BodyTooLarge, BadRequest };

inline void limit_request(RequestParser& parser, std::size_t header_limit, std::uint64_t body_limit) {
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(body_limit);
}

inline ReadOutcome classify_read_error(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit) return ReadOutcome::HeaderTooLarge;
    if (ec == http::error::body_limit) return ReadOutcome::BodyTooLarge;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return ReadOutcome::Dropped;
    // Any other parser error is malformed input; socket errors mean the client is gone.
    if (ec.category() == make_error_code(http::error::bad_method).category()) return ReadOutcome::BadRequest;
    return ReadOutcome::Dropped;
}

// Feeds the parser the bytes already in the buffer, up to the end of the header. True when the
// header is complete or was refused (the error says which), false when more bytes are needed.
// A browser's request arrives whole in one read, and parsing it where it lies saves an
// asynchronous read that would only complete at once.
template <class DynamicBuffer>
bool parse_buffered_header(RequestParser& parser, DynamicBuffer& buffer, boost::system::error_code& ec) {
    ec = {};
    while (buffer.size() > 0 && !parser.is_header_done()) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == boost::beast::http::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) return true;
    }
    return parser.is_header_done();
}

// The path of a request target without its query: "/p" of "/p?q", and of "http://host/p?q",
// the absolute form that HTTP/1.1 servers must accept as well (proxies send it); an absolute
// target without a path is "/". Empty for what names no path of this server: the asterisk
// and authority forms, other schemes.
inline std::string_view target_path(std::string_view target) {
    const auto without_query = [](std::string_view t) { return t.substr(0, t.find('?')); };
    if (target.starts_with('/')) return without_query(target);
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view scheme = target.substr(0, scheme_end);
    if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) return {};
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
    return without_query(rest.substr(path_start));
}

// The status that rejects a request the parser refused.
inline unsigned rejection_status(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::HeaderTooLarge: return 431;
        case ReadOutcome::BodyTooLarge: return 413;
        default: return 400;
    }
}

}  // namespace velmora
