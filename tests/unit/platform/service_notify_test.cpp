/*
 * Checks how service state reports travel from a notifier to a Unix datagram socket, and how the
 * socket address and watchdog interval are read from the environment. On POSIX systems a test
 * binds its own receiving socket, opens a notifier on the same address, and compares what arrives
 * with what was sent. Bad addresses fail at open, while a missing or full receiver shows up only
 * at send. The environment tests change process-wide variables, so they unset them again at the
 * end. The Windows build has a single test instead.
 */
#include "platform/service_notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

#ifndef _WIN32
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32

// Even with the variable set and a well-formed address, opening succeeds with a disabled notifier
// whose sends report success, so callers need no platform branch.
TEST(ServiceNotifier, DoesNothingOnWindows) {
    testing::set_environment(notify_socket_variable, "@velmora-test");
    EXPECT_FALSE(notify_socket_from_environment());
    auto notifier = ServiceNotifier::open("@velmora-test");
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->enabled());
    EXPECT_TRUE(notifier->send("READY=1"));
}

#else

// The service manager's end: a datagram socket bound to an address in the variable's form.
class Receiver {
public:
    explicit Receiver(const std::string& address) : address_(address) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        // The copy writes no terminator; the zeroed structure supplies it for a path. The address
        // must fit in sun_path.
        address.copy(name.sun_path, address.size());
        // A leading zero byte selects Linux's abstract namespace, which creates no file.
        if (address.starts_with('@')) name.sun_path[0] = '\0';
        // Every counted byte belongs to an abstract name, so a terminator must not be included
        // there: "@ab" counts 3 bytes, while "/ab" counts 4 with its zero.
        const auto length = offsetof(sockaddr_un, sun_path) + address.size() + (address.starts_with('@') ? 0 : 1);
        // The result is kept for the test to assert, because fatal gtest assertions cannot be used
        // in a constructor.
        bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&name), static_cast<socklen_t>(length)) == 0;
        // A lost report then ends as an empty optional after 60 seconds instead of hanging the
        // test.
        const timeval limit{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Receiver() { ::close(socket_); }

    bool bound() const { return bound_; }
    std::optional<std::string> receive() const {
        char buffer[512];
        // One call takes one whole datagram, so separate reports never run together; anything
        // beyond 512 bytes would be cut off.
        const auto got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    std::string address_;
    int socket_ = -1;
    bool bound_ = false;
};

// Socket paths are short (108 bytes with the zero): the test's own folder under /tmp.
class ShortDir {
public:
    ShortDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/velmora-notify-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~ShortDir() {
        std::error_code ignored;
        // Closing a bound socket leaves its path behind, so this also removes the socket file; the
        // error code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

TEST(ServiceNotifier, ReportsReachTheSocketInEitherAddressForm) {
    const ShortDir dir;
    // The process id keeps simultaneous test runs from claiming the same abstract name.
    const std::vector<std::string> addresses{dir / "notify", "@velmora-notify-" + std::to_string(::getpid())};
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const Receiver receiver(address);
        ASSERT_TRUE(receiver.bound());
        auto notifier = ServiceNotifier::open(address);
        ASSERT_TRUE(notifier) << notifier.error().full_text();
        EXPECT_TRUE(notifier->enabled());
        for (const std::string state : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
            ASSERT_TRUE(notifier->send(state));
            EXPECT_EQ(receiver.receive(), state);
        }
    }
}

TEST(ServiceNotifier, AddressesThatNameNoSocketAreRefused) {
    const struct {
        std::string address;
        std::string error;
    } cases[] = {
        {"run/notify", "run/notify: not an absolute path or an @name"},
        {"vsock:2:999", "vsock:2:999: not an absolute path or an @name"},
        {"@", "@: no name"},
        {"/" + std::string(107, 'n'), "/" + std::string(107, 'n') + ": longer than a socket name may be"},
    };
    // The last row is 108 characters, one too many for a path once its zero is added.
    for (const auto& [address, error] : cases) {
        const auto notifier = ServiceNotifier::open(address);
        ASSERT_FALSE(notifier) << address;
        EXPECT_EQ(notifier.error().full_text(), error);
    }
    // The longest names that fit: a path with its terminating zero, an abstract name without.
    EXPECT_TRUE(ServiceNotifier::open("/" + std::string(106, 'n')));
    EXPECT_TRUE(ServiceNotifier::open("@" + std::string(107, 'n')));
}

TEST(ServiceNotifier, ASocketNobodyListensOnIsAnErrorWithItsAddress) {
    const ShortDir dir;
    const auto notifier = ServiceNotifier::open(dir / "gone");
    // Opening succeeds although nothing is bound there; only the send looks the path up.
    ASSERT_TRUE(notifier);
    const Status sent = notifier->send("READY=1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().full_text(), dir / "gone" + ": No such file or directory");
}

// A receiver that stops reading must not hold up the thread that reports: once its queue is
// full the report fails at once.
TEST(ServiceNotifier, AFullReceiverQueueFailsTheReportInsteadOfWaiting) {
    const ShortDir dir;
    const Receiver receiver(dir / "notify");
    ASSERT_TRUE(receiver.bound());
    const auto notifier = ServiceNotifier::open(dir / "notify");
    ASSERT_TRUE(notifier);
    std::optional<Error> refused;
    // The receiver never reads, so its queue fills; the bound ends the loop should no send ever
    // fail.
    for (int i = 0; i < 100'000 && !refused; ++i) {
        if (Status sent = notifier->send("WATCHDOG=1"); !sent) refused = sent.error();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->full_text(), dir / "notify" + ": Resource temporarily unavailable");
}

TEST(ServiceNotifier, TheVariableNamesTheSocketWhenSetAndNotEmpty) {
    ::unsetenv(notify_socket_variable);
    EXPECT_FALSE(notify_socket_from_environment());
    testing::set_environment(notify_socket_variable, "");
    EXPECT_FALSE(notify_socket_from_environment());
    testing::set_environment(notify_socket_variable, "@velmora");
    EXPECT_EQ(notify_socket_from_environment(), "@velmora");
    ::unsetenv(notify_socket_variable);
}

TEST(ServiceNotifier, WatchdogIntervalIsTakenOnlyWhenMeantForThisProcess) {
    const std::string self = std::to_string(::getpid());
    const struct {
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::optional<std::chrono::microseconds> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"90000000", std::nullopt, 90s},
        {"90000000", self, 90s},
        {"90000000", "1", std::nullopt},
        {"90000000", "x", std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"-5", std::nullopt, std::nullopt},
        {"90s", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
    };
    for (const auto& [usec, pid, expected] : cases) {
        SCOPED_TRACE(usec.value_or("(unset)") + " pid " + pid.value_or("(unset)"));
        // Unset values are removed on each pass, or the "x" process id would linger and make the
        // "0" row pass for the wrong reason. The void cast matches set_environment's return type.
        usec ? testing::set_environment("WATCHDOG_USEC", *usec) : (void)::unsetenv("WATCHDOG_USEC");
        pid ? testing::set_environment("WATCHDOG_PID", *pid) : (void)::unsetenv("WATCHDOG_PID");
        EXPECT_EQ(watchdog_interval_from_environment(), expected);
    }
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

#endif

}  // namespace
}  // namespace velmora::platform
