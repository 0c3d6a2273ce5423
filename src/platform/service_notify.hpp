// Readiness and liveness reports to the service manager, in its datagram protocol: each
// report is one datagram of "NAME=VALUE" lines sent to the AF_UNIX socket that the manager
// names in NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). A service started
// by anything else has no such variable and reports nothing. On Windows every call does
// nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::platform {

inline constexpr const char* notify_socket_variable = "NOTIFY_SOCKET";

// The socket named by NOTIFY_SOCKET; absent when it is unset or empty (and always on Windows).
std::optional<std::string> notify_socket_from_environment();

// The keep-alive interval the service manager expects (WATCHDOG_USEC), when it asked this
// process for one: absent when unset, not a positive number, or meant for another process
// (WATCHDOG_PID).
std::optional<std::chrono::microseconds> watchdog_interval_from_environment();

class ServiceNotifier {
public:
    // One that reports nothing.
    ServiceNotifier() = default;
    // A datagram socket for the address ("/path" or "@abstract"). Fails for any other form,
    // an address too long for a socket name, or when the system refuses the socket.
    static Result<ServiceNotifier> open(std::string_view address);

    ServiceNotifier(ServiceNotifier&& other) noexcept;
    ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;
    ~ServiceNotifier();

    bool enabled() const { return socket_ >= 0; }

    // Sends one report ("READY=1"). Never waits: a receiver whose queue is full is a failure.
    // Safe to call from several threads at once.
    Status send(std::string_view state) const;

private:
    int socket_ = -1;
    std::string address_;  // as given, for error texts
    std::string name_;     // the socket name's bytes (sockaddr_un::sun_path)
};

}  // namespace velmora::platform
