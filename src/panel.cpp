#include "panel.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace velmora {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of the bytes, or, when it is ill-formed, the
// length of its maximal subpart (at least 1): each such subpart becomes one U+FFFD.
std::size_t sequence_length(std::string_view bytes, bool& valid) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) length = 3;
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else { valid = false; return 1; }
    for (std::size_t k = 1; k < length; ++k) {
        const bool in_range = k < bytes.size() && static_cast<unsigned char>(bytes[k]) >= (k == 1 ? low : 0x80) &&
                              static_cast<unsigned char>(bytes[k]) <= (k == 1 ? high : 0xBF);
        if (!in_range) {
            valid = false;
            return k;
        }
    }
    return length;
}

std::string decode_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        bool valid = false;
        const std::size_t length = sequence_length(bytes, valid);
        text.append(valid ? bytes.substr(0, length) : REPLACEMENT);
        bytes.remove_prefix(length);
    }
    return text;
}

// The code point of a well-formed sequence.
char32_t code_point(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    char32_t value = lead & (0x7F >> sequence.size());
    for (std::size_t k = 1; k < sequence.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
    }
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of well-formed UTF-8.
std::string_view trim(std::string_view text) {
    bool valid = false;
    while (!text.empty()) {
        const std::size_t length = sequence_length(text, valid);
        if (!is_white_space(code_point(text.substr(0, length)))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(code_point(text.substr(start)))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string diagnostic(std::string_view stderr_bytes) { return std::string(trim(decode_lossy(stderr_bytes))); }

Status check_line(const Result<platform::ProcessOutcome>& outcome, const std::filesystem::path& sender,
                  std::size_t line, const std::string& var) {
    if (!outcome) {
        return Error(outcome.error()).context(fmt::format("failed to spawn {}", platform::path_to_utf8(sender)));
    }
    if (outcome->kind == platform::ProcessOutcome::Kind::TimedOut) {
        return Error(fmt::format("zentavo line {} (var {}) timed out after {}s", line, var, SENDER_TIMEOUT.count()));
    }
    if (outcome->succeeded()) return {};
    return Error(fmt::format("zentavo line {} (var {}) failed: {}: {}", line, var, platform::describe_status(*outcome),
                             diagnostic(outcome->stderr_bytes)));
}

}  // namespace

awaitable<Status> push_page(std::filesystem::path sender, std::string host, Page page) {
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::string var = std::to_string(i + 1);
        std::vector<std::string> args{host, var, page[i]};
        auto outcome = co_await platform::run_process(sender, std::move(args), SENDER_TIMEOUT);
        if (auto status = check_line(outcome, sender, i + 1, var); !status) co_return status;
    }
    co_return Status();
}

}  // namespace velmora
