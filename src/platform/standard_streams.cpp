#include "platform/standard_streams.hpp"

#ifndef _WIN32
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

#endif

}  // namespace velmora::platform
