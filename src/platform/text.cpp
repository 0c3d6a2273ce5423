#include "platform/text.hpp"

#include "core/utf8.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace velmora::platform {

#ifdef _WIN32

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// In the preferred form, with backslashes: Windows takes either separator, but Wine reads a path
// rooted with "/" as a path of its Linux host, so "/ostrel/conf" would miss the current drive's
// root there. Shown paths then read as Windows shows them too.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(widen(text)).make_preferred();
}

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

std::optional<std::vector<std::string>> command_line_utf8(int, char**) {
    int count = 0;
    wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_args == nullptr) return std::nullopt;
    std::vector<std::string> args;
    bool valid = true;
    for (int i = 0; i < count && valid; ++i) {
        const std::wstring_view arg(wide_args[i]);
        // A lone surrogate has no UTF-8 form.
        valid = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg.data(), static_cast<int>(arg.size()), nullptr, 0,
                                    nullptr, nullptr) > 0 ||
                arg.empty();
        args.push_back(narrow(arg));
    }
    LocalFree(wide_args);
    if (!valid) return std::nullopt;
    return args;
}

#else

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::optional<std::vector<std::string>> command_line_utf8(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::string arg(argv[i]);
        if (!utf8::is_valid(arg)) return std::nullopt;
        args.push_back(std::move(arg));
    }
    return args;
}

#endif

}  // namespace velmora::platform
