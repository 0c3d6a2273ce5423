// Reading an HTTP response up to its final header, interim answers skipped and the header
// bounded. A template over the byte stream, so that its tests can cut the reads as they like.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/async.hpp"

namespace velmora {

// Far more than any server sends before its answer; one that never stops would otherwise
// keep the attempt waiting without a word.
inline constexpr std::size_t max_interim_responses = 16;
// A response header that a proxy passes on fits in this, as it fits in a proxy's own buffer.
inline constexpr std::uint32_t max_header_bytes = 8 * 1024;

// The body is read into buffers of the reader's own, as it arrives.
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// "HTTP status 503 Service Unavailable", or "HTTP status 498" for a code without a name.
std::string status_text(unsigned code);

// A header field's value as text: HTTP gives the bytes no encoding, and whatever a peer put
// there goes on into error texts (the page, /health, the log, the service manager's status),
// so they are read as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string header_text(boost::beast::string_view value);

// Reads response headers until the final one into a fresh parser each: interim (1xx)
// responses, which a server may send before its answer, are skipped; 101 counts as final, as
// nothing asked to switch. The buffer may already hold bytes of the response, and keeps those
// after the final header. The stream's own timeout, where it has one, is set to the read
// timeout for each header.
template <class AsyncReadStream>
awaitable<Status> read_final_header(AsyncReadStream& stream, boost::beast::flat_buffer& buffer,
                                    std::optional<ResponseParser>& parser,
                                    std::chrono::steady_clock::duration read_timeout) {
    namespace http = boost::beast::http;
    for (std::size_t interim = 0;; ++interim) {
        auto& response = parser.emplace();
        // The default 8 MiB limit would end a long-lived stream.
        response.body_limit(boost::none);
        response.header_limit(max_header_bytes);
        if constexpr (requires { stream.expires_after(read_timeout); }) stream.expires_after(read_timeout);
        auto [ec, bytes] = co_await http::async_read_header(stream, buffer, response, as_result);
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            co_return Error(fmt::format("the response header is longer than {} KiB", max_header_bytes / 1024))
                .context("reading the response header");
        }
        if (ec) co_return Error::from_code(ec).context("reading the response header");
        const unsigned status = response.get().result_int();
        if (status < 100 || status > 199 || status == 101) co_return Status();
        if (interim == max_interim_responses) {
            co_return Error(
                fmt::format("more than {} interim responses, the last {}", max_interim_responses, status_text(status)));
        }
    }
}

}  // namespace velmora
