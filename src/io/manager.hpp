// The client for the manager's event stream: one plain-HTTP GET whose body is a
// Server-Sent Events stream, cut into events and decoded into feeds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/feed.hpp"
#include "platform/async.hpp"

namespace velmora {

// No bytes for this long on an open stream (or while waiting for the response) ends it.
inline constexpr std::chrono::steady_clock::duration default_read_timeout = std::chrono::seconds(300);
// A request unanswered for this long is worth a word while the attempt goes on: something in
// between (a buffering proxy) may be holding the answer back.
inline constexpr std::chrono::milliseconds default_answer_patience = std::chrono::seconds(30);

struct ClientTimings {
    std::chrono::steady_clock::duration read_timeout = default_read_timeout;
    std::chrono::milliseconds answer_patience = default_answer_patience;
};

using FeedCallback = std::function<void(Feed)>;
// Called at most once per request sent, when no response header has come within the patience.
using NoAnswerCallback = std::function<void()>;

// How an open stream ended: always with an error.
struct StreamEnd {
    Error error;
    // The manager sent what cannot be followed: an event that cannot be read, or an answer
    // that is not an event stream and ended before it gave any feed. Otherwise the stream only
    // ended or broke off, as it does when the manager restarts or a proxy cuts an idle stream.
    bool unreadable = false;
};

class ManagerClient {
public:
    // One open response: the connection, with the header read and the status accepted.
    // Dropping it closes the connection.
    class Stream {
    public:
        Stream(Stream&&) noexcept;
        Stream& operator=(Stream&&) noexcept;
        ~Stream();

    private:
        friend class ManagerClient;
        struct State;
        explicit Stream(std::unique_ptr<State> state);
        std::unique_ptr<State> state_;
    };

    // The URL is kept as given and only parsed when a stream is opened, so nothing here can
    // fail: an unusable URL is the first connection attempt's error.
    static ManagerClient create(std::string url, Executor executor, ClientTimings timings = {});

    const std::string& url() const { return url_; }

    // Connects, sends the GET and reads the final response header, skipping interim (1xx)
    // responses and following up to ten redirects to http:// locations. Errors: "stream
    // connect failed" (unusable URL, resolution, connection, request, a header that is longer
    // than 8 KiB or does not come within the read timeout, a redirect that cannot be followed,
    // an encoded body) or "stream returned error status" (400 to 599). A request whose answer
    // has not begun within the patience is told to on_no_answer, and the wait goes on.
    awaitable<Result<Stream>> open_stream(NoAnswerCallback on_no_answer = {}) const;

    // Reads the body to its end, handing every decoded feed to the callback in stream order
    // before reading on. Returns only with an error: "stream ended", "stream read error" (a
    // chunk-size line or a trailer that does not end within 16 KiB among them), or the first
    // event's decoding error. When the answer's Content-Type is not text/event-stream and no
    // feed has come, the text ends with what the manager answered: "stream ended (the manager
    // answered text/html, not text/event-stream)".
    awaitable<StreamEnd> pump_stream(Stream stream, FeedCallback on_feed) const;

private:
    struct Connector;
    ManagerClient(std::string url, std::shared_ptr<Connector> connector)
        : url_(std::move(url)), connector_(std::move(connector)) {}

    std::string url_;
    std::shared_ptr<Connector> connector_;  // shared by every connection attempt
};

}  // namespace velmora
