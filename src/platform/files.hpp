// File operations whose behaviour must be the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"

namespace velmora::platform {

// What names a file on its volume, whatever path leads to it: on Linux the device and the
// inode, on Windows the volume's serial number and the file ID.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// How far a write got: every byte when no error is given; else the bytes that went in before
// the system refused the rest.
struct WriteOutcome {
    std::size_t written = 0;
    std::error_code error;
    bool ok() const { return !error; }
};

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

    // Writes all bytes, or as many as the system takes before it fails.
    WriteOutcome write(std::string_view bytes);
    bool is_open() const;
    // The identity of the open file; none when the system cannot tell.
    std::optional<FileIdentity> identity() const;
    // Whether the open file is deleted but still open (Windows' "delete pending", in which its
    // name stays taken until the last handle closes); false on POSIX, where the name goes at once.
    bool delete_pending() const;
    // The size of what the handle refers to now (a FIFO put in its place reports 0); none when
    // the system cannot tell.
    std::optional<std::uint64_t> size() const;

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

// The identity of the file a path names now (through symbolic links); none when nothing is
// there; a failure when the system cannot tell (a permission, a name it refuses).
Result<std::optional<FileIdentity>> file_identity(const std::filesystem::path& path);

enum class RemoveOutcome { Removed, NotFound, Failed };

// Removes a file. A directory is never removed: it counts as a failure, with the system's
// reason.
RemoveOutcome remove_file(const std::filesystem::path& path, std::error_code& error);

// Gives a file a new name, replacing a file of that name. A file that is open elsewhere can be
// renamed when every handle on it allows it (AppendFile's do, on Windows too).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora::platform
