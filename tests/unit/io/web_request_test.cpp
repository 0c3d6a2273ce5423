#include "io/web_request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "io/web.hpp"

namespace velmora {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What parse_header makes of the bytes read so far: a whole header, a part of one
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
        RequestReader reader(128, 1024);
        RequestParser& parser = reader.parser();
        boost::beast::flat_buffer buffer;
        const auto put = [&](const std::string& bytes) {
            buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
        };
        put(c.first);
        error_code ec;
        EXPECT_EQ(reader.parse_header(buffer, ec), c.done_at_first);
        if (!c.done_at_first) {
            EXPECT_FALSE(ec);
            put(c.rest);
            EXPECT_TRUE(reader.parse_header(buffer, ec));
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

// A long target by its start and length, so that a failure stays readable.
std::string shown_target(std::string_view target) {
    if (target.size() <= 16) return std::string(target);
    return std::string(target.substr(0, 8)) + "... (" + std::to_string(target.size()) + " bytes)";
}

// A connection's requests (each a header alone) read as the server reads them, from bytes that
// arrive in the pieces that the cuts make: one entry per request, its target when it was
// read, else the status that refused it, or "ended" when the bytes end inside it.
std::vector<std::string> answers(std::string_view bytes, std::vector<std::size_t> cuts, std::size_t header_limit) {
    cuts.push_back(bytes.size());
    boost::beast::flat_buffer buffer;
    std::size_t arrived = 0;
    std::size_t next_cut = 0;
    std::vector<std::string> out;
    for (;;) {
        RequestReader reader(header_limit, 0);
        error_code ec;
        while (!reader.parse_header(buffer, ec)) {
            if (arrived == bytes.size()) {
                out.push_back("ended");
                return out;
            }
            const std::string_view piece = bytes.substr(arrived, cuts[next_cut++] - arrived);
            buffer.commit(asio::buffer_copy(buffer.prepare(piece.size()), asio::buffer(piece.data(), piece.size())));
            arrived += piece.size();
        }
        if (ec) {
            out.push_back(std::to_string(rejection_status(classify_read_error(ec))));
            return out;
        }
        out.push_back(shown_target(reader.parser().get().target()));
    }
}

// The target of a request line of `line` bytes, as header_of_size writes it.
std::string target_of_line(std::size_t line) { return "/" + std::string(line - 16, 't'); }
std::string shown_target_of_line(std::size_t line) { return shown_target(target_of_line(line)); }

// A request of exactly `size` header bytes, whose request line takes `line` of them.
std::string header_of_size(std::size_t size, std::size_t line) {
    const std::string start = "GET " + target_of_line(line) + " HTTP/1.1\r\n";
    const std::string field = "X-Fill: ";
    const std::string end = "Host: p\r\n\r\n";
    return start + field + std::string(size - start.size() - field.size() - 2 - end.size(), 'f') + "\r\n" + end;
}

// The header's bound is judged on its bytes from the first, whatever the reads that bring them:
// the same bytes whole, split in two at every offset, and a byte at a time give the same
// answers. The parser on its own let a header that arrived whole run past the bound by the
// length of its request line.
TEST(WebRequestParser, HeaderBoundIsTheSameHoweverTheBytesArrive) {
    const std::size_t limit = ServerLimits{}.header_limit;
    const std::size_t long_line = limit / 2;
    const std::string next = "GET /next HTTP/1.1\r\nHost: p\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"at the bound", header_of_size(limit, 24) + next, {shown_target_of_line(24), "/next", "ended"}},
        {"a byte over", header_of_size(limit + 1, 24) + next, {"431"}},
        {"at the bound behind a long request line",
         header_of_size(limit, long_line) + next,
         {shown_target_of_line(long_line), "/next", "ended"}},
        {"a byte over behind a long request line", header_of_size(limit + 1, long_line) + next, {"431"}},
        {"a request line past the bound", "GET /" + std::string(limit, 't') + " HTTP/1.1\r\n\r\n", {"431"}},
        {"unfinished at the bound", header_of_size(limit + 1, 24).substr(0, limit), {"431"}},
        {"unfinished within the bound", header_of_size(limit, 24).substr(0, limit - 1), {"ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answers(c.bytes, {}, limit), c.answers) << "whole";
        std::vector<std::size_t> every_byte;
        for (std::size_t at = 1; at < c.bytes.size(); ++at) every_byte.push_back(at);
        EXPECT_EQ(answers(c.bytes, every_byte, limit), c.answers) << "a byte at a time";
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            const auto split = answers(c.bytes, {at}, limit);
            if (split != c.answers) {
                ADD_FAILURE() << "split at " << at << ": " << ::testing::PrintToString(split);
                break;
            }
        }
    }
}

// A chunked body with no data chunk whose last-chunk line arrives alone, then the final CRLF
// a byte at a time. Boost 1.81's parser asserts on the second piece although the input is
// valid; in a Debug build that ended the process, so any client could stop the server.
TEST(WebRequestParser, ChunkedBodyArrivingInPiecesIsReadToTheEnd) {
    const std::string request = "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    const ServerLimits limits;
    RequestReader reader(limits.header_limit, limits.body_limit);
    RequestParser& parser = reader.parser();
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
