#include "io/http_request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "io/web.hpp"

namespace velmora {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What parse_buffered_header makes of the bytes read so far: a whole header, a part of one
// (then the rest), one over the limit, one the parser refuses.
TEST(WebRequestParser, BufferedHeaderIsParsedWhereItLies) {
    struct Case {
        const char* name;
        std::string first;
        std::string rest;
        bool done_at_first;
        bool refused;  // as malformed, or over the header limit: the reply is then 400 or 431
        ReadOutcome outcome;
        std::size_t left = 0;  // bytes of the next request, still in the buffer
    };
    const std::string whole = "GET /?x HTTP/1.1\r\nHost: p\r\n\r\n";
    const Case cases[] = {
        {"whole", whole, "", true, false, ReadOutcome::Request},
        {"whole, with the next request behind it", whole + "GET", "", true, false, ReadOutcome::Request, 3},
        {"in two pieces", whole.substr(0, 20), whole.substr(20), false, false, ReadOutcome::Request},
        {"empty so far", "", whole, false, false, ReadOutcome::Request},
        {"over the header limit", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n", "", true, true,
         ReadOutcome::HeaderTooLarge},
        {"malformed", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "", true, true, ReadOutcome::BadRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser;
        limit_request(parser, 128, 1024);
        boost::beast::flat_buffer buffer;
        const auto put = [&](const std::string& bytes) {
            buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
        };
        put(c.first);
        error_code ec;
        EXPECT_EQ(parse_buffered_header(parser, buffer, ec), c.done_at_first);
        if (!c.done_at_first) {
            EXPECT_FALSE(ec);
            put(c.rest);
            EXPECT_TRUE(parse_buffered_header(parser, buffer, ec));
        }
        EXPECT_EQ(static_cast<bool>(ec), c.refused) << ec.message();
        if (ec) {
            EXPECT_EQ(classify_read_error(ec), c.outcome);
        }
        if (c.refused) continue;
        EXPECT_TRUE(parser.is_done());
        EXPECT_EQ(parser.get().target(), "/?x");
        EXPECT_EQ(buffer.size(), c.left);
    }
}

// A chunked body with no data chunk whose last-chunk line arrives alone, then the final CRLF
// a byte at a time. Boost 1.81's parser asserts on the second piece although the input is
// valid; in a Debug build that ended the process, so any client could stop the server.
TEST(WebRequestParser, ChunkedBodyArrivingInPiecesIsReadToTheEnd) {
    const std::string request = "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    const ServerLimits limits;
    RequestParser parser;
    limit_request(parser, limits.header_limit, limits.body_limit);
    std::array<char, 64> scratch;
    std::size_t used = 0;
    for (const std::size_t arrived : {request.size() - 2, request.size() - 1, request.size()}) {
        while (!parser.is_done()) {
            parser.get().body().data = scratch.data();
            parser.get().body().size = scratch.size();
            error_code ec;
            used += parser.put(asio::buffer(request.data() + used, arrived - used), ec);
            if (ec == http::error::need_more) break;
            ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
        }
    }
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(used, request.size());
}

}  // namespace
}  // namespace velmora
