/*
 * Turns the service manager's environment variables into a socket address and a watchdog interval,
 * and sends state texts as datagrams. An address passes through open(), which checks and converts
 * it once and keeps the resulting bytes, so send() only has to copy them into a sockaddr_un. The
 * notifier owns its descriptor, and -1 marks one that owns none: sending then succeeds without
 * doing anything.
 */
#include "platform/service_notify.hpp"

#include <cstdlib>
#include <utility>

#ifndef _WIN32
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace velmora::platform {

#ifdef _WIN32

std::optional<std::string> notify_socket_from_environment() { return std::nullopt; }
std::optional<std::chrono::microseconds> watchdog_interval_from_environment() { return std::nullopt; }
Result<ServiceNotifier> ServiceNotifier::open(std::string_view) { return ServiceNotifier(); }
Status ServiceNotifier::send(std::string_view) const { return {}; }
ServiceNotifier::~ServiceNotifier() = default;

#else

namespace {

Error system_error(int code) { return Error::from_code(std::error_code(code, std::system_category())); }

// The bytes of the socket's name as the system takes them: a path with its terminating zero,
// an abstract name ("@" in the variable) with a zero byte in place of the "@".
Result<std::string> socket_name(std::string_view address) {
    const bool abstract = address.starts_with('@');
    if (!abstract && !address.starts_with('/')) return Error("not an absolute path or an @name");
    // Turns away a bare "/" or "@"; an empty address has already failed the check above.
    if (address.size() < 2) return Error("no name");
    std::string name(address);
    if (abstract) {
        name[0] = '\0';
    } else {
        name.push_back('\0');
    }
    // Measured after the conversion, so a path's terminating zero counts towards the limit, and
    // send() can copy the name without checking again.
    if (name.size() > sizeof(sockaddr_un::sun_path)) return Error("longer than a socket name may be");
    return name;
}

}  // namespace

std::optional<std::string> notify_socket_from_environment() {
    const char* value = std::getenv(notify_socket_variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::chrono::microseconds> watchdog_interval_from_environment() {
    const auto number = [](const char* name) -> std::optional<long long> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        const std::string_view text(value);
        long long parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be the number: "30s" parses as 30 but stops before the end, so it
        // counts as absent.
        if (error != std::errc{} || end != text.data() + text.size() || parsed <= 0) return std::nullopt;
        return parsed;
    };
    // A malformed WATCHDOG_PID gives an empty optional, which equals no process id, so it also
    // turns the watchdog off.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && number("WATCHDOG_PID") != ::getpid()) {
        return std::nullopt;
    }
    const auto interval = number("WATCHDOG_USEC");
    if (!interval) return std::nullopt;
    return std::chrono::microseconds(*interval);
}

Result<ServiceNotifier> ServiceNotifier::open(std::string_view address) {
    const auto name = socket_name(address);
    if (!name) return Error(name.error()).context(std::string(address));
    ServiceNotifier notifier;
    notifier.socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifier.socket_ < 0) return system_error(errno).context(std::string(address));
    notifier.address_ = address;
    notifier.name_ = std::move(*name);
    return notifier;
}

Status ServiceNotifier::send(std::string_view state) const {
    if (socket_ < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // The length covers just the name's bytes, since in an abstract name trailing zeros would
    // count as part of it: "@ab" adds 3.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    // MSG_DONTWAIT makes a full queue an error instead of a wait, and MSG_NOSIGNAL keeps a failed
    // send from raising SIGPIPE.
    const auto sent = ::sendto(socket_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) return system_error(errno).context(address_);
    return {};
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) ::close(socket_);
}

#endif

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), address_(std::move(other.address_)), name_(std::move(other.name_)) {}

ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
    if (this != &other) {
        // Takes over the old socket and closes it at the end of this block. On self-assignment
        // that would close the socket being kept, hence the check above.
        ServiceNotifier gone(std::move(*this));
        socket_ = std::exchange(other.socket_, -1);
        address_ = std::move(other.address_);
        name_ = std::move(other.name_);
    }
    return *this;
}

}  // namespace velmora::platform
