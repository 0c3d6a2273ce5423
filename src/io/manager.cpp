#include "io/manager.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/port.hpp"
#include "core/redirect.hpp"
#include "core/sse.hpp"
#include "core/utf8.hpp"
#include "io/stream_response_header.hpp"
#include "log/logging.hpp"

namespace velmora {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t chunk_bytes = 16 * 1024;
constexpr std::size_t max_redirects = 10;
// Body bytes go on to the event framer as they come, so the connection's buffer holds only a
// part that has not ended yet (a response header, a chunk-size line, the trailer), and such a
// part may not grow past this.
constexpr std::size_t max_buffered_bytes = 16 * 1024;
static_assert(max_buffered_bytes > max_header_bytes, "a long header is reported as such, not as a full buffer");
// A Content-Type shown in a message is cut to this.
constexpr std::size_t shown_type_max_bytes = 64;

std::string to_string(boost::core::string_view text) { return std::string(text.data(), text.size()); }

// Where to connect and what to ask for, taken from the URL on every attempt.
struct Target {
    std::string host;         // for resolving: decoded, without brackets
    std::string port;         // decimal, 1..65535
    std::string authority;    // host and port as written in messages
    std::string host_header;  // host, and the port when the URL gives one
    std::string path;         // request target
};

// Boost.URL's port_number() wraps silently, so the text is checked here; port 0 cannot be
// connected to.
std::optional<std::string> checked_port(std::string_view text) {
    const auto port = parse_port(text);
    if (!port || *port == 0) return std::nullopt;
    return std::to_string(*port);
}

Result<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Error::from_code(parsed.error()).context(fmt::format("invalid URL '{}'", url));
    const boost::urls::url_view& u = *parsed;

    if (u.scheme_id() != boost::urls::scheme::http) {
        return Error(
            fmt::format("unsupported URL scheme '{}' in '{}' (only http is supported)", to_string(u.scheme()), url));
    }
    if (!u.has_authority() || u.encoded_host().empty()) return Error(fmt::format("URL '{}' has no host", url));
    // Boost.URL 1.81 takes "http://host:7x/" for port 7 and path "x/".
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
        return Error("text after the host that is neither a port nor a path")
            .context(fmt::format("invalid URL '{}'", url));
    }
    if (u.host_type() == boost::urls::host_type::ipvfuture) {
        return Error(fmt::format("unsupported host address in '{}'", url));
    }

    Target target;
    target.host = u.host_address();
    std::string host_text = to_string(u.encoded_host());
    target.host_header = host_text;
    // An empty port ("host:") means the scheme's default, as in a URL without one.
    if (u.has_port() && !u.port().empty()) {
        auto port = checked_port(std::string_view(u.port().data(), u.port().size()));
        if (!port) return Error(fmt::format("invalid port '{}' in '{}'", to_string(u.port()), url));
        target.port = *port;
        target.host_header += ":" + target.port;
    } else {
        target.port = "80";
    }
    target.authority = host_text + ":" + target.port;
    target.path = to_string(u.encoded_target());
    if (target.path.empty() || target.path.front() == '?') target.path.insert(0, "/");
    return target;
}

Error status_error(unsigned code, const std::string& url) {
    return Error(fmt::format("{} for {}", status_text(code), url)).context("stream returned error status");
}

// One connection and the parser of the response being read on it.
struct Connection {
    explicit Connection(const Executor& executor) : stream(executor) {}

    beast::tcp_stream stream;
    beast::flat_buffer buffer{max_buffered_bytes};  // may already hold bytes of the next response or of the body
    // Each response needs a fresh parser: interim responses come before the final one.
    std::optional<ResponseParser> parser;
};

// Calls on_waiting once when the patience has passed, then waits until it loses the race
// against the wait it watches: it never ends on its own.
awaitable<void> tell_after(std::chrono::milliseconds patience, const NoAnswerCallback& on_waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    if (auto [ec] = co_await timer.async_wait(as_result); ec) co_return;
    if (on_waiting) on_waiting();
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(as_result);
}

// Reads up to the final header, telling on_waiting when the answer has not begun within the
// patience.
awaitable<Status> await_answer(Connection& connection, const ClientTimings& timings,
                               const NoAnswerCallback& on_waiting) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (
        read_final_header(connection.stream, connection.buffer, connection.parser, timings.read_timeout) ||
        tell_after(timings.answer_patience, on_waiting));
    // The watch ends first only when the whole wait was cancelled from outside.
    if (outcome.index() != 0) co_return Error("the wait for the response header was cancelled");
    co_return std::get<0>(std::move(outcome));
}

// The Content-Encoding value when it names anything but identity.
std::optional<std::string> content_coding(const http::response_header<>& header) {
    auto [first, last] = header.equal_range(http::field::content_encoding);
    for (auto field = first; field != last; ++field) {
        const std::string value = header_text(field->value());
        for (std::string_view rest = value; !rest.empty();) {
            const std::size_t comma = std::min(rest.find(','), rest.size());
            const std::string_view coding = trim(rest.substr(0, comma));
            if (!coding.empty() && !equals_ignoring_ascii_case(coding, "identity")) return value;
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    }
    return std::nullopt;
}

// velmora asks for no content coding and decodes none, so an encoded body would be scanned
// as text that never holds an event.
Status check_readable(const ResponseParser& parser, const std::string& url) {
    if (parser.is_done()) return Status();  // no body at all
    auto coding = content_coding(parser.get());
    if (!coding) return Status();
    return Error(fmt::format("the response from {} has Content-Encoding '{}', which was not asked for and cannot "
                             "be read",
                             url, *coding));
}

// Where a followed redirect leads, or why it is not followed; the errors name the status and
// the location.
Result<std::string> redirect_target(const http::response_header<>& header, const std::string& url,
                                    std::size_t redirects_so_far) {
    const std::string location = header_text(header[http::field::location]);
    const std::string answer = fmt::format("{} from {}", status_text(header.result_int()), url);
    if (redirects_so_far == max_redirects) {
        return Error(fmt::format("{} to '{}'", answer, location))
            .context(fmt::format("more than {} redirects", max_redirects));
    }
    auto next = resolve_redirect(url, location);
    if (!next) return std::move(next).error().context(answer);
    return next;
}

// What the manager answered, when its Content-Type does not make the answer an event stream:
// the type as sent, without parameters.
std::optional<std::string> other_content_type(const http::response_header<>& header) {
    const auto field = header.find(http::field::content_type);
    if (field == header.end()) return "the manager answered with no Content-Type, not text/event-stream";
    const std::string value = header_text(field->value());
    const std::string_view type = trim(std::string_view(value).substr(0, value.find(';')));
    if (equals_ignoring_ascii_case(type, "text/event-stream")) return std::nullopt;
    if (type.empty()) return "the manager answered with an empty Content-Type, not text/event-stream";
    const std::string_view shown = utf8::clip_to_bytes(type, shown_type_max_bytes);
    return fmt::format("the manager answered {}{}, not text/event-stream", shown,
                       shown.size() < type.size() ? "..." : "");
}

// What did not end within the connection's buffer, which the parser has used up to the part
// it is waiting the end of. In a chunked body that part starts, after the CR LF that ends the
// previous chunk's data, with a chunk-size line; once that line has ended, it can only be the
// last chunk's, which the parser keeps until its trailer has ended too.
Error unended_part(const beast::flat_buffer& buffer, bool chunked) {
    std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    const std::string_view part = !chunked                                      ? "a part of the response"
                                  : held.find("\r\n") == std::string_view::npos ? "a chunk-size line"
                                                                                : "the trailer after the last chunk";
    return Error(fmt::format("{} is longer than {} KiB", part, max_buffered_bytes / 1024));
}

// Hands over every complete event in the buffer; the first failure ends the stream.
std::optional<Error> deliver_events(EventFramer& framer, const FeedCallback& on_feed, bool& delivered) {
    while (true) {
        auto event = framer.next_event();
        if (!event) return std::move(event).error();
        if (!*event) return std::nullopt;
        auto feed = parse_sse_event(**event);
        if (!feed) return std::move(feed).error();
        if (*feed) {
            on_feed(std::move(**feed));
            delivered = true;
        }
    }
}

}  // namespace

// The connection attempts' maker: resolves the manager's name, connects, sends the GET and
// reads the final header. One serves every attempt, so that they share one resolver.
struct ManagerClient::Connector {
    Connector(const Executor& executor, ClientTimings timings)
        : executor(executor), resolver(executor), timings(timings) {}

    // Connects, sends the GET and reads up to the final response's header.
    awaitable<Status> get(const Target& target, Connection& connection, const NoAnswerCallback& on_no_answer);

    Executor executor;
    tcp::resolver resolver;
    ClientTimings timings;
};

struct ManagerClient::Stream::State : Connection {
    using Connection::Connection;
};

ManagerClient::Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ManagerClient::Stream::Stream(Stream&&) noexcept = default;
ManagerClient::Stream& ManagerClient::Stream::operator=(Stream&&) noexcept = default;
ManagerClient::Stream::~Stream() = default;

awaitable<Status> ManagerClient::Connector::get(const Target& target, Connection& connection,
                                                const NoAnswerCallback& on_no_answer) {
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                                   tcp::resolver::numeric_service, as_result);
    // The host is percent-decoded, so a redirect can make it any bytes.
    if (resolve_ec) {
        co_return Error::from_code(resolve_ec).context(fmt::format("resolving {}", utf8::decode_lossy(target.host)));
    }

    auto [connect_ec, endpoint] = co_await connection.stream.async_connect(endpoints, as_result);
    if (connect_ec) co_return Error::from_code(connect_ec).context(fmt::format("connecting to {}", target.authority));

    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    request.set(http::field::host, target.host_header);
    request.set(http::field::accept, "text/event-stream");
    connection.stream.expires_after(timings.read_timeout);
    auto [write_ec, written] = co_await http::async_write(connection.stream, request, as_result);
    if (write_ec) co_return Error::from_code(write_ec).context("sending the request");

    co_return co_await await_answer(connection, timings, on_no_answer);
}

ManagerClient ManagerClient::create(std::string url, Executor executor, ClientTimings timings) {
    return ManagerClient(std::move(url), std::make_shared<Connector>(executor, timings));
}

awaitable<Result<ManagerClient::Stream>> ManagerClient::open_stream(NoAnswerCallback on_no_answer) const {
    // Copies, so that the attempt does not depend on this object staying where it is.
    auto connector = connector_;
    std::string url = url_;

    for (std::size_t redirects = 0;; ++redirects) {
        auto connect_failed = [&](Error error) {
            if (redirects > 0) error.context(fmt::format("after redirects to {}", url));
            return std::move(error).context("stream connect failed");
        };
        auto target = parse_target(url);
        if (!target) co_return connect_failed(std::move(target).error());
        auto state = std::make_unique<Stream::State>(connector->executor);
        if (auto got = co_await connector->get(*target, *state, on_no_answer); !got) {
            co_return connect_failed(std::move(got).error());
        }

        const auto& response = state->parser->get();
        const unsigned status = response.result_int();
        if (is_followed_redirect(status)) {
            auto next = redirect_target(response, url, redirects);
            if (!next) co_return std::move(next).error().context("stream connect failed");
            url = std::move(*next);
            continue;
        }
        if (status >= 400 && status <= 599) co_return status_error(status, url);
        if (auto readable = check_readable(*state->parser, url); !readable) {
            co_return std::move(readable).error().context("stream connect failed");
        }
        if (redirects > 0) log_info("manager stream redirected to {}", url);
        co_return Stream(std::move(state));
    }
}

awaitable<StreamEnd> ManagerClient::pump_stream(Stream stream, FeedCallback on_feed) const {
    const auto read_timeout = connector_->timings.read_timeout;
    Stream::State& s = *stream.state_;
    auto& parser = *s.parser;
    std::vector<char> chunk(chunk_bytes);
    EventFramer framer;
    const std::optional<std::string> other_type = other_content_type(parser.get());
    bool delivered = false;
    // An answer of another type that gave no feed was most likely never an event stream (a web
    // page, a proxy's own answer): that, not how it ended, is what the operator needs to know.
    auto ended = [&](Error error, bool unreadable) {
        if (other_type && !delivered) {
            error.remark(*other_type);
            unreadable = true;
        }
        return StreamEnd{std::move(error), unreadable};
    };

    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        s.stream.expires_after(read_timeout);
        auto [ec, consumed] = co_await http::async_read_some(s.stream, s.buffer, parser, as_result);
        if (ec == http::error::buffer_overflow) {
            co_return ended(unended_part(s.buffer, parser.chunked()).context("stream read error"), true);
        }
        // need_buffer only means that the chunk buffer is full.
        if (ec && ec != http::error::need_buffer) {
            co_return ended(Error::from_code(ec).context("stream read error"), false);
        }

        framer.append(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
        if (auto failed = deliver_events(framer, on_feed, delivered)) co_return ended(std::move(*failed), true);
    }
    co_return ended(Error("stream ended"), false);
}

}  // namespace velmora
