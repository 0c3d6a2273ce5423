// The Windows command line for a program and its arguments, for the hosts that start velmora.
#pragma once

#include <string>

namespace wine_hosts {

// The quoting that CommandLineToArgvW and the C runtime undo.
inline void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += ch;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

inline std::wstring command_line(int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) append_quoted(line, argv[i]);
    return line;
}

}  // namespace wine_hosts
