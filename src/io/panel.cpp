#include "io/panel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/windows_quoting.hpp"

namespace velmora {
namespace {

// The length of a multi-byte sequence that its lead byte announces; 0 for anything else.
std::size_t announced_length(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The bytes without a character that the bound cut in two: a well-formed start of a sequence
// that runs past the end. Anything else at the end is left to the lossy decoding.
std::string_view whole_characters(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t start = bytes.size() - back;
        if (utf8::is_continuation_byte(bytes[start])) continue;
        const auto tail = bytes.substr(start);
        const bool cut_in_two = announced_length(bytes[start]) > back && utf8::next_sequence(tail).length == back;
        return cut_in_two ? bytes.substr(0, start) : bytes;
    }
    return bytes;
}

}  // namespace

std::string sender_diagnostic(std::string_view kept, std::uint64_t left_out) {
    if (left_out == 0) return std::string(utf8::trim_white_space(utf8::decode_lossy(kept)));
    const auto whole = whole_characters(kept);
    const std::string text(utf8::trim_white_space(utf8::decode_lossy(whole)));
    const std::uint64_t missing = left_out + (kept.size() - whole.size());
    const auto marker = fmt::format("\u2026 [{} byte{} left out]", missing, missing == 1 ? "" : "s");
    return text.empty() ? marker : text + " " + marker;
}

std::string sendable_line(std::string line, bool through_cmd) {
    for (char& c : line) {
        if (c == '\0' || (through_cmd && platform::windows_quoting::ends_cmd_line(c))) c = '?';
    }
    return line;
}

namespace {

Status check_line(const Result<platform::ProcessOutcome>& outcome, const std::filesystem::path& sender,
                  std::size_t line, const std::string& var, std::chrono::milliseconds time_limit) {
    if (!outcome) {
        return Error(outcome.error()).context(fmt::format("failed to spawn {}", platform::path_to_utf8(sender)));
    }
    if (outcome->kind == platform::ProcessOutcome::Kind::TimedOut) {
        return Error(fmt::format("zentavo line {} (var {}) timed out after {}", line, var, duration_text(time_limit)));
    }
    if (outcome->succeeded()) return {};
    return Error(fmt::format("zentavo line {} (var {}) failed: {}: {}", line, var, platform::describe_status(*outcome),
                             sender_diagnostic(outcome->stderr_bytes, outcome->stderr_left_out)));
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 6> zentavo_search_paths = {
    "zentavo.exe",
    "zentavo",
    "../zentavo/zentavo.exe",
    "../zentavo/zentavo",
    "/ostrel/zentavo/zentavo.exe",
    "/ostrel/zentavo/zentavo",
};

}  // namespace

std::filesystem::path resolve_zentavo(const std::string& configured) {
    if (!configured.empty()) return platform::path_from_utf8(configured);
    for (const auto candidate : zentavo_search_paths) {
        auto path = platform::path_from_utf8(candidate);
        if (!platform::names_regular_file(path)) continue;
        // A bare name would be looked up through PATH (and on Windows in velmora's own folder
        // first) when the sender starts, not in the working directory where it was found.
        if (!path.has_parent_path()) return std::filesystem::path(".") / path;
        return path;
    }
    return platform::path_from_utf8("zentavo");
}

awaitable<PagePush> push_page_lines(std::filesystem::path sender, std::string host, PanelPage page,
                                    std::chrono::milliseconds time_limit) {
    // Standard output is read and dropped: nothing in it matters.
    const platform::RunLimits limits{.time = time_limit, .keep_stdout = 0, .keep_stderr = sender_stderr_kept};
    const bool through_cmd = platform::runs_through_cmd(sender);
    PagePush pushed;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::string var = std::to_string(i + 1);
        std::vector<std::string> args{host, var, sendable_line(page[i], through_cmd)};
        auto outcome = co_await platform::run_process(sender, args, limits);
        pushed.status = check_line(outcome, sender, i + 1, var, time_limit);
        if (!pushed.status) co_return pushed;
        // The health check shows a line as composed, as the page shows its plate; the view of
        // the panel shows what the sender took, with "?" for what it could not be given.
        pushed.given[i] = std::move(args[2]);
        pushed.lines[i] = std::move(page[i]);
        ++pushed.sent;
    }
    co_return pushed;
}

awaitable<Status> push_page(std::filesystem::path sender, std::string host, PanelPage page,
                            std::chrono::milliseconds time_limit) {
    PagePush pushed = co_await push_page_lines(std::move(sender), std::move(host), std::move(page), time_limit);
    co_return std::move(pushed.status);
}

}  // namespace velmora
