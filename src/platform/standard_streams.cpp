#include "platform/standard_streams.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::platform {

#ifdef _WIN32

Status own_standard_streams() { return {}; }

bool is_journal_stream(std::string_view, int) { return false; }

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

namespace {

// One decimal number, nothing else; none for anything else (signs, blanks, overflow).
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

bool is_journal_stream(std::string_view variable, int fd) {
    const auto colon = variable.find(':');
    if (colon == std::string_view::npos) return false;
    const auto device = decimal(variable.substr(0, colon));
    const auto inode = decimal(variable.substr(colon + 1));
    if (!device || !inode) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    return static_cast<std::uint64_t>(status.st_dev) == *device && static_cast<std::uint64_t>(status.st_ino) == *inode;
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

bool standard_error_is_journal() {
    const char* variable = std::getenv("JOURNAL_STREAM");
    return variable != nullptr && is_journal_stream(variable, standard_error_descriptor);
}

}  // namespace velmora::platform
