// The Windows command line for a program and its arguments. Windows hands a program one line,
// and the C runtime (and CommandLineToArgvW) splits it back into arguments; this is the
// quoting that splitting undoes. Pure and header-only, so that the test hosts which start
// velmora under Wine quote the same way velmora quotes its sender.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

namespace windows_quoting {

// Only ASCII characters are special, so the rule is the same on UTF-8 as on UTF-16 text. The
// runtime splits at blanks and tabs alone; line feeds and vertical tabs are quoted as well,
// which costs nothing and keeps an argument whole for a parser that splits at them too.
template <class Char>
std::basic_string<Char> quoted(std::basic_string_view<Char> argument) {
    constexpr Char special[] = {' ', '\t', '\n', '\v', '"', 0};
    if (!argument.empty() && argument.find_first_of(special) == std::basic_string_view<Char>::npos) {
        return std::basic_string<Char>(argument);
    }
    std::basic_string<Char> out(1, Char('"'));
    std::size_t backslashes = 0;
    for (const Char c : argument) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows them, so only a run that
        // precedes an embedded quote (or the closing one) is doubled.
        out.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
        out.push_back(c);
        backslashes = 0;
    }
    out.append(backslashes * 2, Char('\\'));
    out.push_back(Char('"'));
    return out;
}

// The runtime reads the program name without escapes, up to the next double quote, and a
// Windows file name holds no double quote: so it is always quoted, and nothing is escaped.
template <class Char>
std::basic_string<Char> command_line(std::basic_string_view<Char> program,
                                     const std::vector<std::basic_string<Char>>& args) {
    std::basic_string<Char> line(1, Char('"'));
    line.append(program);
    line.push_back(Char('"'));
    for (const auto& argument : args) {
        line.push_back(Char(' '));
        line.append(quoted(std::basic_string_view<Char>(argument)));
    }
    return line;
}

}  // namespace windows_quoting

// One argument quoted so that the runtime's splitting gives it back unchanged: untouched when
// it needs no quotes, otherwise in double quotes with embedded quotes and the backslash runs
// before them escaped.
inline std::string quote_windows_argument(std::string_view argument) { return windows_quoting::quoted(argument); }
inline std::wstring quote_windows_argument(std::wstring_view argument) { return windows_quoting::quoted(argument); }

// The full command line: the program in double quotes, then each argument quoted.
inline std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    return windows_quoting::command_line(program, args);
}
inline std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    return windows_quoting::command_line(program, args);
}

}  // namespace velmora::platform
