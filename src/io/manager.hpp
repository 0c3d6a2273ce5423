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

using FeedCallback = std::function<void(Feed)>;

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
    static ManagerClient create(std::string url, Executor executor,
                                std::chrono::steady_clock::duration read_timeout = default_read_timeout);

    const std::string& url() const { return url_; }

    // Connects, sends the GET and reads the final response header, skipping interim (1xx)
    // responses and following up to ten redirects to http:// locations. Errors: "stream
    // connect failed" (unusable URL, resolution, connection, request, header, a redirect that
    // cannot be followed, an encoded body) or "stream returned error status" (400 to 599).
    awaitable<Result<Stream>> open_stream() const;

    // Reads the body to its end, handing every decoded feed to the callback in stream order
    // before reading on. Returns only with an error: "stream ended", "stream read error",
    // or the first event's decoding error.
    awaitable<Error> pump_stream(Stream stream, FeedCallback on_feed) const;

private:
    struct Connector;
    ManagerClient(std::string url, std::shared_ptr<Connector> connector)
        : url_(std::move(url)), connector_(std::move(connector)) {}

    std::string url_;
    std::shared_ptr<Connector> connector_;  // shared by every connection attempt
};

}  // namespace velmora
