// A scripted TCP server on a loopback address for the stream client's tests: it accepts one
// connection at a time, reads the request head, records it and hands the socket to the
// test's handler, which writes whatever raw bytes the case needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace velmora::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Polls until the condition holds; false when the (generous) limit passed first.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void send(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ignored;
    net::write(socket, net::buffer(bytes.data(), bytes.size()), ignored);
}

// Waits until the peer closes the connection, within a safety limit.
inline void wait_for_close(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char sink[512];
    while (std::chrono::steady_clock::now() < deadline) {
        socket.read_some(net::buffer(sink), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (ec) {
            return;
        }
    }
}

// One chunk of a chunked body.
inline std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

inline constexpr std::string_view chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

class LoopbackServer {
public:
    // The handler gets the connection and its 0-based index; the connection is closed when it returns.
    using Handler = std::function<void(tcp::socket&, std::size_t)>;

    explicit LoopbackServer(Handler handler, const net::ip::address& address = net::ip::make_address("127.0.0.1"))
        : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(address, 0)) {
        thread_ = std::thread([this] { serve(); });
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    ~LoopbackServer() {
        stopping_ = true;
        // A blocking accept is not woken by closing the acceptor from another thread.
        boost::system::error_code ignored;
        tcp::socket waker(io_);
        waker.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    std::string url(std::string_view path = "/stream") const {
        auto address = acceptor_.local_endpoint().address();
        std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        return fmt::format("http://{}:{}{}", host, port(), path);
    }

    std::size_t connections() const { return connections_.load(); }

    std::string request(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return index < requests_.size() ? requests_[index] : std::string();
    }

private:
    void serve() {
        for (std::size_t index = 0;; ++index) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            net::streambuf head;
            auto size = net::read_until(socket, head, "\r\n\r\n", ec);
            {
                std::lock_guard lock(mutex_);
                requests_.emplace_back(net::buffers_begin(head.data()), net::buffers_begin(head.data()) + size);
            }
            ++connections_;
            handler_(socket, index);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    Handler handler_;
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
inline unsigned short closed_port() {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace velmora::testing
