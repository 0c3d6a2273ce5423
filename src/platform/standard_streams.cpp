#include "platform/standard_streams.hpp"

#include <algorithm>
#include <cstddef>

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora::platform {

#ifdef _WIN32

Status own_standard_streams() { return {}; }

bool write_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const int written = _write(fd, bytes.data(), chunk);
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

#else

namespace {

constexpr const char* null_device = "/dev/null";

// open() takes the lowest free descriptor: while one of 0 to 2 is closed, the null device
// lands on it; the first descriptor above them means all three are taken.
Status fill_closed_standard_descriptors() {
    for (;;) {
        const int fd = ::open(null_device, O_RDWR);
        if (fd < 0) {
            return Error::from_code(std::error_code(errno, std::generic_category()))
                .context(std::string("cannot open ") + null_device + " for the closed standard streams");
        }
        if (fd > STDERR_FILENO) {
            ::close(fd);
            return {};
        }
    }
}

}  // namespace

Status own_standard_streams() {
    // Children get every signal's default back when they are spawned, so this stays ours.
    std::signal(SIGPIPE, SIG_IGN);
    return fill_closed_standard_descriptors();
}

bool write_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

#endif

}  // namespace velmora::platform
