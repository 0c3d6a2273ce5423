#include "platform/files.hpp"

#include "platform/standard_streams.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::platform {

namespace {

// The log must be a file on disk: anything else could block, or swallow or scatter its lines.
Error not_regular_file() { return Error("not a regular file"); }

}  // namespace

#ifdef _WIN32

namespace {

bool names_directory(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write an append; the share flags
    // let an operator read, rotate or delete the log while velmora runs. Handles are not
    // inheritable unless asked for.
    HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A directory refuses with access denied, which sends an operator looking at permissions;
        // say what POSIX says instead.
        if (code == ERROR_ACCESS_DENIED && names_directory(path)) {
            return Error::from_code(std::make_error_code(std::errc::is_a_directory));
        }
        return Error::from_code(std::error_code(static_cast<int>(code), std::system_category()));
    }
    AppendFile file;
    file.handle_ = handle;
    // A device (NUL, CON, a serial port) or a pipe opens like a file but is none.
    if (GetFileType(handle) != FILE_TYPE_DISK) return not_regular_file();
    return file;
}

WriteOutcome AppendFile::write(std::string_view bytes) {
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - outcome.written, 1u << 30));
        const BOOL done = WriteFile(handle_, bytes.data() + outcome.written, chunk, &written, nullptr);
        outcome.written += written;
        if (!done) {
            outcome.error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            break;
        }
        if (written == 0) {
            outcome.error = std::make_error_code(std::errc::io_error);
            break;
        }
    }
    return outcome;
}

bool AppendFile::is_open() const { return handle_ != nullptr; }

namespace {

std::optional<FileIdentity> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> AppendFile::identity() const { return identity_of(handle_); }

bool AppendFile::delete_pending() const {
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(handle_, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

Result<std::optional<FileIdentity>> file_identity(const std::filesystem::path& path) {
    // No access asked for, so that no sharing mode of another opener stands in the way; backup
    // semantics so that a directory in the file's place opens too (and differs).
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<FileIdentity>();
        return Error::from_code(std::error_code(static_cast<int>(code), std::system_category()));
    }
    auto identity = identity_of(handle);
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!identity) return Error::from_code(std::error_code(static_cast<int>(code), std::system_category()));
    return std::optional<FileIdentity>(*identity);
}

std::optional<std::uint64_t> AppendFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

RemoveOutcome remove_file(const std::filesystem::path& path, std::error_code& error) {
    // DeleteFileW never removes a directory (it fails with access denied).
    if (DeleteFileW(path.c_str())) return RemoveOutcome::Removed;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return RemoveOutcome::NotFound;
    error = std::error_code(static_cast<int>(code), std::system_category());
    return RemoveOutcome::Failed;
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    return Error::from_code(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

#else

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

Error system_error(int code) { return Error::from_code(std::error_code(code, std::generic_category())); }

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK so that a FIFO without a reader fails at once instead of holding start-up in
    // open(); O_NOCTTY so that a terminal named as the log never becomes ours.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int code = errno;
        // A FIFO or socket without a reader refuses with ENXIO, which reads like a missing device.
        if (code == ENXIO && !names_regular_file(path)) return not_regular_file();
        return system_error(code);
    }
    AppendFile file;
    file.fd_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return system_error(errno);
    if (!S_ISREG(status.st_mode)) return not_regular_file();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);
    return file;
}

WriteOutcome AppendFile::write(std::string_view bytes) {
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + outcome.written, bytes.size() - outcome.written);
        if (written < 0) {
            if (errno == EINTR) continue;
            outcome.error = std::error_code(errno, std::generic_category());
            break;
        }
        outcome.written += static_cast<std::size_t>(written);
    }
    return outcome;
}

bool AppendFile::is_open() const { return fd_ >= 0; }

std::optional<FileIdentity> AppendFile::identity() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool AppendFile::delete_pending() const { return false; }

Result<std::optional<FileIdentity>> file_identity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileIdentity>();
        return system_error(errno);
    }
    return std::optional<FileIdentity>(
        FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
}

std::optional<std::uint64_t> AppendFile::size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || status.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

RemoveOutcome remove_file(const std::filesystem::path& path, std::error_code& error) {
    // unlink, unlike std::filesystem::remove, never deletes an (empty) directory.
    if (::unlink(path.c_str()) == 0) return RemoveOutcome::Removed;
    if (errno == ENOENT) return RemoveOutcome::NotFound;
    error = std::error_code(errno, std::generic_category());
    return RemoveOutcome::Failed;
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return system_error(errno);
}

#endif

bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace velmora::platform
