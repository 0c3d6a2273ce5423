// File operations whose behaviour must be the same on every platform.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"

namespace velmora::platform {

// An open file for appending, written by one thread.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&&) noexcept;
    AppendFile& operator=(AppendFile&&) noexcept;
    ~AppendFile();

    // Opens for appending, creating it when missing, never truncating; not inherited by
    // child processes; on Windows shared for reading, writing and deleting. Only a regular
    // file is accepted: a FIFO, a device or a socket fails with "not a regular file", at once
    // (a FIFO without a reader does not block the caller).
    static Result<AppendFile> open(const std::filesystem::path& path);

    // Writes all bytes; false when the system reports a failure.
    bool write(std::string_view bytes);
    bool is_open() const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// True when the path names a regular file, through symbolic links; a directory, anything
// else, or a path that cannot be examined does not count.
bool names_regular_file(const std::filesystem::path& path);

enum class RemoveOutcome { Removed, NotFound, Failed };

// Removes a file. A directory is never removed: it counts as a failure, with the system's
// reason.
RemoveOutcome remove_file(const std::filesystem::path& path, std::error_code& error);

}  // namespace velmora::platform
