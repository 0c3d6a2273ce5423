/*
 * Finds the configuration file, reads it as UTF-8 text, has it parsed and merges the result with
 * the flags. Failures travel up as Result values, and load_file_config adds the path to them.
 * Finding no file is not an error: load then merges the flags with a default FileConfig. An
 * explicit path that cannot be read does fail.
 */
#include "io/config_file.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

// Tried in this order; once one is found, the later ones are neither read nor merged.
constexpr std::array<std::string_view, 3> config_search_paths = {
    "velmora.hjson",
    "../conf/velmora.hjson",
    "/ostrel/conf/velmora.hjson",
};

// Streams carry no reason for a failure; libstdc++ opens and reads through the C library
// (fopen/_wfopen), which leaves it in errno.
Error system_error_now(std::errc fallback) {
    // Copied at once, before another call can change it. Zero means no reason was left, so the
    // fallback is reported.
    const int code = errno;
    return Error::from_code(code != 0 ? std::error_code(code, std::generic_category())
                                      : std::make_error_code(fallback));
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    // When the directory check itself fails it returns false, and the open below is left to report
    // the reason.
    std::error_code ec;
    // Opening a directory for reading succeeds on Linux; say what it is instead.
    if (std::filesystem::is_directory(path, ec)) {
        return Error::from_code(std::make_error_code(std::errc::is_a_directory));
    }
    // Successful calls need not reset errno, so an old value could otherwise be reported as the
    // cause.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return system_error_now(std::errc::io_error);
    std::string text;
    std::array<char, 16384> buffer{};
    // A short last block makes read() fail although bytes arrived, hence the gcount() test: 20000
    // bytes come as 16384, then 3616 with a failed read, then 0, which ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() marks a read error; the fail bit is also set by an ordinary end of file.
    if (in.bad()) return system_error_now(std::errc::io_error);
    if (!utf8::is_valid(text)) return Error("the file is not valid UTF-8 text");
    return text;
}

}  // namespace

std::optional<std::filesystem::path> resolve_config_path(const std::optional<std::string>& explicit_path) {
    if (explicit_path) return platform::path_from_utf8(*explicit_path);
    for (const auto candidate : config_search_paths) {
        auto path = platform::path_from_utf8(candidate);
        if (platform::names_regular_file(path)) return path;
    }
    return std::nullopt;
}

Result<FileConfig> load_file_config(const std::filesystem::path& path) {
    const std::string shown_path = platform::path_to_utf8(path);
    auto text = read_text_file(path);
    if (!text) return std::move(text).error().context(fmt::format("cannot read config file {}", shown_path));
    auto file = parse_file_config(*text);
    if (!file) return std::move(file).error().context(fmt::format("cannot parse config file {}", shown_path));
    return file;
}

Result<LoadedConfig> load(const std::optional<std::string>& explicit_path, const Settings& flags) {
    LoadedConfig loaded;
    loaded.file = resolve_config_path(explicit_path);
    FileConfig file;
    if (loaded.file) {
        auto read = load_file_config(*loaded.file);
        if (!read) return std::move(read).error();
        file = std::move(read).value();
    }
    loaded.config = Config::resolve(flags, file);
    return loaded;
}

}  // namespace velmora
