// How the web mirror reads one request: the parser, the bounds, and what a failed read means
// for the reply. Free of sockets, so that the same rules can be driven with bytes; which path
// a target names is the router's (core/web_router.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

// The body is read in chunks into a scratch buffer and thrown away.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

enum class ReadOutcome { Request, Dropped, HeaderTooLarge, BodyTooLarge, BadRequest };

inline ReadOutcome classify_read_error(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit) return ReadOutcome::HeaderTooLarge;
    if (ec == http::error::body_limit) return ReadOutcome::BodyTooLarge;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return ReadOutcome::Dropped;
    // Any other parser error is malformed input; socket errors mean the client is gone.
    if (ec.category() == make_error_code(http::error::bad_method).category()) return ReadOutcome::BadRequest;
    return ReadOutcome::Dropped;
}

// One request as it is read: the parser, with the header's bound kept here. The parser's own
// header limit is measured against whatever is buffered when it looks, which leaves out the
// request line when the header arrives whole and not when it arrives in parts; so one header
// could pass in one piece and be refused in two. Here the bound counts the header's bytes from
// its first, and the parser is never given more of the header than the bound leaves, so it
// is judged the same however the bytes arrive. The body limit is the parser's.
class RequestReader {
public:
    RequestReader(std::size_t header_limit, std::uint64_t body_limit) : header_room_(header_limit) {
        // Never reached: it is never given more than header_limit bytes of a header.
        parser_.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser_.body_limit(body_limit);
    }

    RequestParser& parser() { return parser_; }

    // Feeds the parser the bytes already in the buffer, up to the end of the header. True when
    // the header is complete or was refused (the error says which: header_limit once the bound
    // is reached without its end), false when more bytes are needed. A browser's request
    // arrives whole in one read, and parsing it where it lies saves a read that would only
    // complete at once.
    template <class DynamicBuffer>
    bool parse_header(DynamicBuffer& buffer, boost::system::error_code& ec) {
        namespace http = boost::beast::http;
        ec = {};
        while (buffer.size() > 0 && !parser_.is_header_done()) {
            const bool bound_reached = buffer.size() >= header_room_;
            const std::size_t given = std::min(buffer.size(), header_room_);
            const std::size_t used = parser_.put(boost::beast::buffers_prefix(given, buffer.data()), ec);
            buffer.consume(used);
            header_room_ -= used;
            if (ec == http::error::need_more) {
                ec = bound_reached ? boost::system::error_code(http::error::header_limit) : boost::system::error_code();
                return bound_reached;
            }
            if (ec) return true;
        }
        return parser_.is_header_done();
    }

private:
    RequestParser parser_;
    std::size_t header_room_;  // of the header's bound, what its bytes given so far leave
};

// The status that rejects a request the parser refused.
inline unsigned rejection_status(ReadOutcome outcome) {
    switch (outcome) {
    case ReadOutcome::HeaderTooLarge: return 431;
    case ReadOutcome::BodyTooLarge: return 413;
    default: return 400;
    }
}

}  // namespace velmora
