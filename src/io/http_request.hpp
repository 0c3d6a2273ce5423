// How the web mirror reads one request: the parser and its bounds, and what a failed read means
// for the reply. Free of sockets, so that the same rules can be driven with bytes; which path
// a target names is the router's (core/web_router.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The status that rejects a request the parser refused.
inline unsigned rejection_status(ReadOutcome outcome) {
    switch (outcome) {
    case ReadOutcome::HeaderTooLarge: return 431;
    case ReadOutcome::BodyTooLarge: return 413;
    default: return 400;
    }
}

}  // namespace velmora
