// The web mirror's request path with the server's own limits: Beast's parser reading from
// a buffer as the server reads from a socket, the read outcome, the router. Any bytes end in
// responses or a clean rejection, the same however they arrive; a well-formed GET of "/"
// always gets the page, and "/panel" the view of the panel.
//
// Input: a mode byte and cut points, then either the bytes a client sent (even mode) or
// the choices for a well-formed GET of "/" (odd mode).
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "core/panel_view.hpp"
#include "core/status_page.hpp"
#include "core/web_router.hpp"
#include "io/web.hpp"
#include "io/web_request.hpp"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using namespace velmora;

// Hands out the client's bytes one piece per read, as a socket would, then end of stream.
class Pieces {
public:
    explicit Pieces(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {
        std::erase_if(pieces_, [](std::string_view piece) { return piece.empty(); });
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        if (next_ == pieces_.size()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        std::string_view& piece = pieces_[next_];
        const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(piece.data(), piece.size()));
        piece.remove_prefix(n);
        if (piece.empty()) ++next_;
        ec = {};
        return n;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::vector<std::string_view> pieces_;
    std::size_t next_ = 0;
};

struct Exchange {
    std::size_t start = 0;  // where the request began in what the client sent
    ReadOutcome outcome = ReadOutcome::Dropped;
    unsigned status = 0;
    std::string method;
    std::string target;
    bool keep_alive = false;
    bool omit_body = false;
    std::size_t body_size = 0;

    friend bool operator==(const Exchange&, const Exchange&) = default;
};

// The server's reading of one request: the header from what is buffered, read piece by piece
// while it is incomplete, then the body in chunks thrown away. `used` counts the bytes the
// parser took.
ReadOutcome read_request(Pieces& client, boost::beast::flat_buffer& buffer, RequestReader& reader, std::size_t& used) {
    error_code ec;
    for (;;) {
        const std::size_t before = buffer.size();
        const bool header_ended = reader.parse_header(buffer, ec);
        used += before - buffer.size();
        if (header_ended) break;
        // As much as the buffer takes, so that one piece is parsed as one.
        const std::size_t n = client.read_some(buffer.prepare(buffer.max_size() - buffer.size()), ec);
        buffer.commit(n);
        if (ec) return ReadOutcome::Dropped;
    }
    if (ec) return classify_read_error(ec);
    RequestParser& parser = reader.parser();
    std::array<char, 4096> scratch;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        used += http::read(client, buffer, parser, ec);
        if (ec && ec != http::error::need_buffer) return classify_read_error(ec);
    }
    return ReadOutcome::Request;
}

// The path a target names, as a second opinion: an absolute target is read by Boost.URL. Empty
// for what names no path of this server; none where Boost.URL cannot tell (it refuses targets,
// a stray '%' say, that the server still routes by their path, and misreads some malformed ones).
std::optional<std::string> reference_path(std::string_view target) {
    if (target.starts_with('/')) return std::string(target.substr(0, target.find('?')));
    const auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return target.find("://") == std::string_view::npos ? std::optional<std::string>("") : std::nullopt;
    const bool http = url->scheme_id() == boost::urls::scheme::http || url->scheme_id() == boost::urls::scheme::https;
    if (!http || !url->has_authority()) return "";
    const std::string_view path = url->encoded_path();
    if (path.empty()) return "/";
    // Boost.URL 1.81 reads "http://host:80x" as the port 80 and the path "x"; a path after an
    // authority starts with '/', so the target is malformed and Boost.URL no judge of it.
    if (!path.starts_with('/')) return std::nullopt;
    return std::string(path);
}

// The health check's uptime is then always 0: a second that passed between the two readings of
// one input would change its length.
constexpr std::chrono::steady_clock::time_point started{};

// One connection's requests, answered until one is rejected, dropped or not kept alive.
std::vector<Exchange> serve_connection(std::vector<std::string_view> pieces, const Router& routes,
                                       const std::string& page, const std::string& view) {
    const ServerLimits limits;
    Pieces client(std::move(pieces));
    boost::beast::flat_buffer buffer(limits.header_limit + 4096);
    std::vector<Exchange> exchanges;
    PageCaches pages = routes.page_caches();
    std::size_t used = 0;
    for (;;) {
        RequestReader reader(limits.header_limit, limits.body_limit);
        Exchange exchange;
        exchange.start = used;
        exchange.outcome = read_request(client, buffer, reader, used);
        if (exchange.outcome == ReadOutcome::Dropped) {
            exchanges.push_back(exchange);
            return exchanges;
        }
        if (exchange.outcome != ReadOutcome::Request) {
            exchange.status = rejection_status(exchange.outcome);
            FUZZ_CHECK(exchange.status == 400 || exchange.status == 413 || exchange.status == 431,
                       std::to_string(exchange.status));
            exchanges.push_back(exchange);
            return exchanges;
        }
        const auto& request = reader.parser().get();
        exchange.method = std::string(request.method_string());
        exchange.target = std::string(request.target());
        exchange.keep_alive = request.keep_alive();
        const WebResponse response = routes.route(request.method_string(), request.target(), pages, started);
        exchange.status = response.status;
        exchange.omit_body = response.omit_body;
        exchange.body_size = response.body ? response.body->size() : 0;

        const std::optional<std::string> path = reference_path(exchange.target);
        const bool page_method = exchange.method == "GET" || exchange.method == "HEAD";
        if (!path) {
            const bool answered = page_method ? response.status == 200 || response.status == 503
                                              : response.status == 405;
            FUZZ_CHECK(response.status == 404 || answered, exchange.method + " " + exchange.target);
        } else if (*path != "/" && *path != "/health" && *path != "/panel") {
            FUZZ_CHECK(response.status == 404, exchange.method + " " + exchange.target);
        } else if (!page_method) {
            FUZZ_CHECK(response.status == 405, exchange.method + " " + exchange.target);
            FUZZ_CHECK(!response.headers.empty() && response.headers.front().name == "Allow", exchange.method);
        } else if (*path == "/health") {
            // The snapshot stays as at start: data and panel not OK.
            FUZZ_CHECK(response.status == 503, exchange.method + " " + exchange.target);
            FUZZ_CHECK(response.body && response.body->starts_with(R"({"status":"degraded",)"), exchange.target);
            FUZZ_CHECK(response.omit_body == (exchange.method == "HEAD"), exchange.method);
        } else {
            FUZZ_CHECK(response.status == 200, exchange.method + " " + exchange.target);
            FUZZ_CHECK(response.body && *response.body == (*path == "/" ? page : view),
                       "another page for " + exchange.target);
            FUZZ_CHECK(response.omit_body == (exchange.method == "HEAD"), exchange.method);
        }
        exchanges.push_back(exchange);
        if (!exchange.keep_alive) return exchanges;
    }
}

std::string describe(const std::vector<Exchange>& exchanges) {
    std::string out;
    for (const auto& e : exchanges) {
        out += "\n  at " + std::to_string(e.start) + " outcome " + std::to_string(static_cast<int>(e.outcome)) +
               " status " + std::to_string(e.status) + " " + e.method + " " + e.target.substr(0, 80) +
               (e.keep_alive ? " keep-alive" : "");
    }
    return out;
}

// Beast parses what has arrived at once, but after a partial read it waits for the end of
// the header, searching only past what it saw before; and when it has to re-read a malformed
// chunk header, it counts that chunk against the body limit again. So a malformed request,
// or one whose header goes past the bound, may be refused one way (400, 413, 431) when it
// arrives in one piece and another, or
// wait for more until the input ends, when it arrives in several. Any other difference is a
// fault: what came before must match, and a request answered in one case must be answered
// alike in the other.
bool same_exchanges(const std::vector<Exchange>& a, const std::vector<Exchange>& b) {
    if (a == b) return true;
    if (a.empty() || a.size() != b.size() || !std::equal(a.begin(), a.end() - 1, b.begin())) return false;
    const Exchange& x = a.back();
    const Exchange& y = b.back();
    return x.start == y.start && x.outcome != ReadOutcome::Request && y.outcome != ReadOutcome::Request;
}

constexpr std::string_view token_chars =
    "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view query_chars =
    "-._~!$&'()*+,;=:@/?0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string pick(FuzzedDataProvider& input, std::string_view alphabet, std::size_t max_length) {
    std::string out(input.ConsumeIntegralInRange<std::size_t>(0, max_length), '\0');
    for (auto& c : out) c = alphabet[input.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
    return out;
}

// Field values: visible ASCII with inner spaces and tabs.
std::string field_value(FuzzedDataProvider& input) {
    std::string value = pick(input, token_chars, 40);
    for (auto& c : value) {
        const auto choice = input.ConsumeIntegral<std::uint8_t>();
        if (choice < 0x21 || choice > 0x7E) continue;
        c = static_cast<char>(choice);
    }
    if (value.size() > 2 && input.ConsumeBool()) value[value.size() / 2] = input.ConsumeBool() ? ' ' : '\t';
    return value;
}

bool reserved_field(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "content-length" || name == "transfer-encoding";
}

// A well-formed GET of "/" with any query, any other header fields, and maybe a body.
std::string valid_get(FuzzedDataProvider& input) {
    std::string request = "GET /";
    if (input.ConsumeBool()) request += "?" + pick(input, query_chars, 200);
    const bool http11 = input.ConsumeBool();
    request += http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    const std::size_t fields = input.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < fields; ++i) {
        std::string name = pick(input, token_chars, 24);
        if (name.empty() || reserved_field(name)) name = "X-" + name;
        request += name + ":" + (input.ConsumeBool() ? " " : "") + field_value(input) + "\r\n";
    }
    std::string body;
    // Chunked framing is HTTP/1.1's.
    switch (input.ConsumeIntegralInRange<int>(0, http11 ? 2 : 1)) {
    case 1: {
        const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 64 * 1024);
        request += "Content-Length: " + std::to_string(length) + "\r\n";
        body.assign(length, 'b');
        break;
    }
    case 2: {
        request += "Transfer-Encoding: chunked\r\n";
        const std::size_t chunks = input.ConsumeIntegralInRange<std::size_t>(0, 4);
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
            char size[32];
            std::snprintf(size, sizeof size, "%zx", length);
            body += size;
            if (input.ConsumeBool()) {
                body += ";" + pick(input, token_chars, 8) + "x";
                if (input.ConsumeBool()) body += "=" + pick(input, token_chars, 8) + "v";
                if (input.ConsumeBool()) body += ";q=\"" + pick(input, query_chars, 12) + "\"";
            }
            body += "\r\n" + std::string(length, 'c') + "\r\n";
        }
        body += "0\r\n\r\n";
        break;
    }
    default: break;
    }
    request += "\r\n";
    return request + body;
}

std::vector<std::string_view> cut(std::string_view bytes, std::vector<std::size_t> points) {
    for (auto& point : points) point %= bytes.size() + 1;
    std::sort(points.begin(), points.end());
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const auto point : points) {
        pieces.push_back(bytes.substr(from, point - from));
        from = point;
    }
    pieces.push_back(bytes.substr(from));
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SnapshotHandle snapshot = std::make_shared<SharedSnapshot>();
    static const Router routes = router(snapshot, started);
    static const std::string page = render_index(*snapshot);
    static const std::string view = compose_panel_view(make_panel_view(*snapshot->read()));

    FuzzedDataProvider input(data, size);
    const bool well_formed = input.ConsumeIntegral<std::uint8_t>() & 1;
    std::vector<std::size_t> points(input.ConsumeIntegralInRange<std::size_t>(0, 12));
    for (auto& point : points) point = input.ConsumeIntegral<std::uint16_t>();
    const std::string bytes = well_formed ? valid_get(input) : input.ConsumeRemainingBytesAsString();

    const auto whole = serve_connection({bytes}, routes, page, view);
    const auto pieces = cut(bytes, points);
    const auto in_pieces = serve_connection(pieces, routes, page, view);
    FUZZ_CHECK(same_exchanges(whole, in_pieces), "in one piece:" + describe(whole) + "\nin " +
                                                     std::to_string(pieces.size()) + " pieces:" + describe(in_pieces));
    if (well_formed) {
        FUZZ_CHECK(!whole.empty() && whole.front().outcome == ReadOutcome::Request && whole.front().status == 200 &&
                       whole.front().method == "GET",
                   bytes.substr(0, 2000) + describe(whole));
    }
    return 0;
}
