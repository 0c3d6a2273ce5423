// Text at the system boundary: velmora's strings are UTF-8 everywhere; Windows' wide APIs
// and paths are converted here and nowhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// A UTF-8 text as a path (never through the ANSI code page on Windows; there with backslashes).
std::filesystem::path path_from_utf8(std::string_view text);
// A path's display form in UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

// The process's command line as UTF-8 texts, or none when an argument is not valid text.
// On Windows the wide command line is used and argc/argv are ignored.
std::optional<std::vector<std::string>> command_line_utf8(int argc, char** argv);

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

}  // namespace velmora::platform
