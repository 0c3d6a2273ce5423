/*
 * Keeps the four panel lines in a text file that several processes may update at once. An update
 * takes a lock on a separate file, reads all the lines, changes one, writes them to a temporary
 * file and renames that over the state. Readers take no lock and rely on the rename to see a whole
 * file. Lines are escaped on the way out and unescaped on the way in. Locking and renaming have
 * one version for Windows and one for POSIX systems, with the same signatures.
 */
#include "panel_state.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

// Another run holds the lock only for a read and a rename; waiting longer than this means
// something is wrong, and the sender must finish well within velmora's 5 s.
constexpr auto lock_patience = std::chrono::seconds(3);
// At 2 ms a try, 3 s of patience allows at most about 1500 tries.
constexpr auto retry_pause = std::chrono::milliseconds(2);

// Appends to the full name and keeps the extension: "zentavo-panel.txt" gives
// "zentavo-panel.txt.lock". The result stays in the same directory, so the later rename does not
// cross file systems.
fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

std::string shown(const fs::path& path) { return platform::path_to_utf8(path); }

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Held for the whole read-modify-write; the operating system releases it if the run dies.
class StateLock {
public:
    // Tries without blocking until lock_patience runs out, so a stuck run gives an error and not a
    // hang. The lock file is left in place afterwards: deleting it could let two runs lock two
    // different files of the same name.
    static Result<StateLock> acquire(const fs::path& path);
    // The source gives up its handle, so the lock is released once, by the last owner.
    StateLock(StateLock&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
    StateLock& operator=(StateLock&&) = delete;
    ~StateLock() { release(); }

private:
#ifdef _WIN32
    using Handle = HANDLE;
    static inline const Handle invalid = INVALID_HANDLE_VALUE;
#else
    using Handle = int;
    static constexpr Handle invalid = -1;
#endif
    explicit StateLock(Handle handle) : handle_(handle) {}
    void release();

    Handle handle_;
};

Error busy_error(const fs::path& path) {
    return Error(fmt::format("{} is still locked by another run after {} s", shown(path), lock_patience.count()));
}

#ifdef _WIN32

Result<StateLock> StateLock::acquire(const fs::path& path) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return Error(fmt::format("cannot open {}: {}", shown(path), system_text(static_cast<int>(GetLastError()))));
    }
    // Takes ownership before the first try, so every return below closes the handle.
    StateLock lock(handle);
    const auto deadline = std::chrono::steady_clock::now() + lock_patience;
    for (;;) {
        // Zeroed, it places the locked range at offset 0; one byte is enough, as all runs lock the
        // same one.
        OVERLAPPED overlapped{};
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) return lock;
        const DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            return Error(fmt::format("cannot lock {}: {}", shown(path), system_text(static_cast<int>(code))));
        }
        if (std::chrono::steady_clock::now() >= deadline) return busy_error(path);
        std::this_thread::sleep_for(retry_pause);
    }
}

void StateLock::release() {
    if (handle_ != invalid) CloseHandle(handle_);
    handle_ = invalid;
}

// A reader that has the old file open makes the replacement fail for a moment.
Status replace_file(const fs::path& from, const fs::path& to) {
    const auto deadline = std::chrono::steady_clock::now() + lock_patience;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        const DWORD code = GetLastError();
        const bool transient = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!transient || std::chrono::steady_clock::now() >= deadline) {
            return Error(fmt::format("cannot replace {}: {}", shown(to), system_text(static_cast<int>(code))));
        }
        std::this_thread::sleep_for(retry_pause);
    }
}

#else

Result<StateLock> StateLock::acquire(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error(fmt::format("cannot open {}: {}", shown(path), system_text(errno)));
    StateLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + lock_patience;
    // A signal only repeats the try, and EWOULDBLOCK means another run holds the lock. Any other
    // error will not pass by waiting and is returned at once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Error(fmt::format("cannot lock {}: {}", shown(path), system_text(errno)));
        if (std::chrono::steady_clock::now() >= deadline) return busy_error(path);
        std::this_thread::sleep_for(retry_pause);
    }
    return lock;
}

void StateLock::release() {
    if (handle_ != invalid) ::close(handle_);
    handle_ = invalid;
}

// The rename swaps the name in one step; a reader that has the old file open goes on reading the
// old content.
Status replace_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Error(fmt::format("cannot replace {}: {}", shown(to), ec.message()));
    return {};
}

#endif

Status write_file(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Closed before the check, because buffered data may fail to reach the file only now. A failed
    // open shows up in the same check.
    file.close();
    if (!file) return Error(fmt::format("cannot write {}", shown(path)));
    return {};
}

}  // namespace

fs::path default_state_path() {
#ifdef _WIN32
    const wchar_t* configured = _wgetenv(L"ZENTAVO_SIM_STATE");
    if (configured != nullptr && *configured != L'\0') return fs::path(configured);
#else
    const char* configured = std::getenv("ZENTAVO_SIM_STATE");
    if (configured != nullptr && *configured != '\0') return fs::path(configured);
#endif
    return fs::path("zentavo-panel.txt");
}

// A tab becomes \x09. The unsigned cast keeps UTF-8 bytes from 0x80 up out of the control range
// where char is signed, so they pass unchanged.
std::string encode_line(std::string_view text) {
    std::string stored;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            stored += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            stored += fmt::format("\\x{:02X}", c);
        } else {
            stored += ch;
        }
    }
    return stored;
}

// Undoes encode_line. The double backslash is tested first, so a stored \\x41 gives the text \x41
// and not "A". For \x0A the digits give 0 * 16 + 10, a newline, and i skips the three characters
// after the backslash. An incomplete escape is kept as it stands.
std::string decode_line(std::string_view stored) {
    std::string text;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\\' && i + 1 < stored.size() && stored[i + 1] == '\\') {
            text += '\\';
            ++i;
        } else if (stored[i] == '\\' && i + 3 < stored.size() && stored[i + 1] == 'x' &&
                   hex_value(stored[i + 2]) >= 0 && hex_value(stored[i + 3]) >= 0) {
            text += static_cast<char>(hex_value(stored[i + 2]) * 16 + hex_value(stored[i + 3]));
            i += 3;
        } else {
            text += stored[i];
        }
    }
    return text;
}

std::optional<PanelLines> read_panel(const fs::path& path) {
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (!present && !ec) return PanelLines{};
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;

    PanelLines lines;
    std::istringstream stream(content.str());
    std::string stored;
    // Missing lines stay empty and extra ones are ignored. Dropping a trailing '\r' accepts CRLF
    // files and loses no text, since encode_line stores that character as \x0D.
    for (std::size_t i = 0; i < panel_lines && std::getline(stream, stored); ++i) {
        if (!stored.empty() && stored.back() == '\r') stored.pop_back();
        lines[i] = decode_line(stored);
    }
    return lines;
}

Status set_panel_line(const fs::path& path, std::size_t index, std::string_view text) {
    // The lock is on a file of its own because the state file is replaced by each update. It is
    // held until this function returns, after the rename.
    auto lock = StateLock::acquire(with_suffix(path, ".lock"));
    if (!lock) return std::move(lock).error();
    auto lines = read_panel(path);
    // Stops here, since going on with empty lines would wipe the other three.
    if (!lines) return Error(fmt::format("cannot read {}", shown(path)));
    (*lines)[index] = std::string(text);

    std::string content;
    for (const auto& line : *lines) content += encode_line(line) + "\n";
    // One fixed name is enough, as only the holder of the lock writes it.
    const auto temporary = with_suffix(path, ".tmp");
    if (auto written = write_file(temporary, content); !written) return written;
    return replace_file(temporary, path);
}

}  // namespace velmora::tools
