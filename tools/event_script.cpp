/*
 * Turns a line-based text script into a list of steps: events to send, pauses and a close. The
 * loader reads the file whole and hands its text to the parser, which walks it line by line, skips
 * blank and # lines, and passes lines starting with ! to the directive parser. The first bad line
 * ends the parse with an error, and no partial list is returned.
 */
#include "event_script.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace velmora::tools {

namespace {

constexpr std::string_view blanks = " \t\r";
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // Some non-blank exists here, so the second search cannot fail: "\t a b " gives first 2, last
    // 4, length 3.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

Result<double> parse_seconds(std::string_view text) {
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end check rejects trailing text such as "2s"; from_chars accepts "inf" and "nan", hence
    // isfinite.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < 0) {
        return Error(fmt::format("\"{}\" is not a number of seconds", text));
    }
    return seconds;
}

Result<ScriptStep> parse_directive(std::string_view directive, std::size_t line) {
    ScriptStep step;
    step.line = line;
    if (directive == "!close") {
        step.kind = ScriptStep::Kind::Close;
        return step;
    }
    // The character after the word must be a blank, so "!sleepy" is unknown, while a bare "!sleep"
    // gets the number error.
    if (directive.starts_with("!sleep") && (directive.size() == 6 || directive[6] == ' ' || directive[6] == '\t')) {
        auto seconds = parse_seconds(trim(directive.substr(6)));
        if (!seconds) return std::move(seconds).error().context(fmt::format("line {}: !sleep", line));
        step.kind = ScriptStep::Kind::Sleep;
        step.seconds = *seconds;
        return step;
    }
    return Error(fmt::format("line {}: unknown directive \"{}\" (known: !close, !sleep N)", line, directive));
}

}  // namespace

Result<std::vector<ScriptStep>> parse_script(std::string_view text) {
    // Editors on Windows like to start a file with a byte order mark; it is not part of any event.
    if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
    std::vector<ScriptStep> steps;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Skipped lines count too, so the numbers in errors match an editor's.
        ++line_number;
        if (line.ends_with('\r')) line.remove_suffix(1);

        const auto content = trim(line);
        if (content.empty() || content.starts_with('#')) continue;
        if (content.starts_with('!')) {
            auto step = parse_directive(content, line_number);
            if (!step) return std::move(step).error();
            steps.push_back(std::move(*step));
            continue;
        }
        // Stores the line, not the trimmed content: an event keeps its leading and trailing
        // blanks.
        steps.push_back(ScriptStep{ScriptStep::Kind::Event, std::string(line), 0, line_number});
    }
    return steps;
}

Result<std::vector<ScriptStep>> load_script(const std::filesystem::path& path) {
    const auto shown = platform::path_to_utf8(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return Error(fmt::format("cannot read script {}: no such file", shown));
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    // An empty file passes, since inserting nothing marks only the string stream as failed; it
    // yields no steps.
    if (!file || file.bad()) return Error(fmt::format("cannot read script {}", shown));
    auto steps = parse_script(content.str());
    if (!steps) return std::move(steps).error().context(fmt::format("script {}", shown));
    return steps;
}

}  // namespace velmora::tools
