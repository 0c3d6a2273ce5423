// The Windows command line for a program and its arguments. Windows hands a program one line,
// and the C runtime (and CommandLineToArgvW) splits it back into arguments; this is the
// quoting that splitting undoes. A batch file is run by cmd.exe, which reads the line by rules
// of its own first, so it has a line of its own here too. Pure and header-only, so that the
// test hosts which start velmora under Wine quote the same way velmora quotes its sender.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// An ASCII text in the unit of the line being built.
template <class Char>
std::basic_string<Char> ascii(std::string_view text) {
    return std::basic_string<Char>(text.begin(), text.end());
}

// Whether Windows would run the program through cmd.exe: a name ending in ".bat" or ".cmd", in
// any case. Windows drops the trailing dots and spaces of a name ("run.bat. " opens run.bat),
// so they are dropped here too.
template <class Char>
bool is_batch_file(std::basic_string_view<Char> program) {
    const auto end = program.find_last_not_of(ascii<Char>(". "));
    if (end == std::basic_string_view<Char>::npos || end < 3) return false;
    std::basic_string<Char> extension(program.substr(end - 3, 4));
    for (Char& c : extension) {
        if (c >= Char('A') && c <= Char('Z')) c = Char(c - 'A' + 'a');
    }
    return extension == ascii<Char>(".bat") || extension == ascii<Char>(".cmd");
}

// A text that cmd.exe cannot be given safely: which one (0 for the batch file's own path, 1 for
// the first argument) and the character that no quoting makes inert.
struct BatchRefusal {
    std::size_t argument = 0;
    char32_t character = 0;

    friend bool operator==(const BatchRefusal&, const BatchRefusal&) = default;
};

// cmd.exe ends a command at a line break and reads Ctrl-Z as one, and the system would cut the
// line short at a NUL: no quoting keeps any of them inside one argument.
template <class Char>
constexpr bool ends_cmd_line(Char c) {
    return c == Char('\n') || c == Char('\r') || c == Char(0x1A) || c == Char(0);
}

// A Windows file name holds no double quote, so a path with one names no file; in an argument
// it is escaped.
template <class Char>
std::optional<BatchRefusal> refusal(std::basic_string_view<Char> text, std::size_t index) {
    for (const Char c : text) {
        if (ends_cmd_line(c) || (index == 0 && c == Char('"'))) return BatchRefusal{index, static_cast<char32_t>(c)};
    }
    return std::nullopt;
}

// One text for cmd.exe, so that none of its characters keeps a meaning there and the batch
// file's own use of it (passing %* on to a program) gives it back unchanged:
// - in double quotes, where & | < > ^ ( ) and the separators , ; = are plain text;
// - an embedded quote doubled, which keeps the text within quotes for cmd.exe and which the C
//   runtime reads back as one quote; the backslashes before it doubled for that runtime, as
//   are those before the closing quote;
// - every % written %%cd:~,% : the first % stays as it is, and the empty substring of the
//   always-defined variable cd after it parts it from the next %, so that no %name% is ever
//   expanded (this needs command extensions);
// - ! is plain text with delayed expansion off, which the command line asks for.
template <class Char>
void append_for_cmd(std::basic_string<Char>& line, std::basic_string_view<Char> text) {
    line.push_back(Char('"'));
    std::size_t backslashes = 0;
    for (const Char c : text) {
        if (c == Char('\\')) {
            ++backslashes;
        } else {
            if (c == Char('"')) {
                line.append(backslashes, Char('\\'));
                line.push_back(Char('"'));
            } else if (c == Char('%')) {
                line.append(ascii<Char>("%%cd:~,"));
            }
            backslashes = 0;
        }
        line.push_back(c);
    }
    line.append(backslashes, Char('\\'));
    line.push_back(Char('"'));
}

// The line for cmd.exe that runs the batch file with these arguments, in the form language
// runtimes settled on: no AutoRun commands (/d), command extensions on and delayed expansion
// off whatever the registry says, and the whole command in one more pair of quotes, which /c
// takes off again. Or the first text that cannot be passed safely: then nothing may be run.
template <class Char>
std::variant<std::basic_string<Char>, BatchRefusal> batch_command_line(
    std::basic_string_view<Char> script, const std::vector<std::basic_string<Char>>& args) {
    if (auto refused = refusal(script, 0)) return *refused;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (auto refused = refusal(std::basic_string_view<Char>(args[i]), i + 1)) return *refused;
    }
    auto line = ascii<Char>("cmd.exe /e:ON /v:OFF /d /c \"");
    append_for_cmd(line, script);
    for (const auto& argument : args) {
        line.push_back(Char(' '));
        append_for_cmd(line, std::basic_string_view<Char>(argument));
    }
    line.push_back(Char('"'));
    return line;
}

// Why a text was refused, for the error of the start that did not happen.
inline std::string describe(const BatchRefusal& refused) {
    std::string what;
    switch (refused.character) {
    case U'\n': what = "a line feed (U+000A), which ends a command for cmd.exe"; break;
    case U'\r': what = "a carriage return (U+000D), a line break for cmd.exe"; break;
    case 0x1A: what = "a Ctrl-Z (U+001A), which cmd.exe reads as a line break"; break;
    case 0: what = "a NUL (U+0000), at which the system cuts the line short"; break;
    default: what = "a double quote, which no Windows file name holds"; break;
    }
    if (refused.argument == 0) return "the batch file's path cannot be given to cmd.exe: it holds " + what;
    return "argument " + std::to_string(refused.argument) + " cannot be passed to a batch file: it holds " + what;
}

}  // namespace windows_quoting

// Whether run_process starts the program through cmd.exe, by cmd.exe's rules for its
// arguments: a batch file, on Windows only.
inline bool runs_through_cmd(const std::filesystem::path& program) {
#ifdef _WIN32
    return windows_quoting::is_batch_file(std::wstring_view(program.native()));
#else
    (void)program;
    return false;
#endif
}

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
