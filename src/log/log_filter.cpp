/*
 * Turns a text such as "velmora=info,http=info" into ordered directives and answers from them
 * whether an event passes. Parsing cuts the text at commas, reads each item as a target and a
 * level, and gives up on the whole text at the first bad item. The constructor sorts once, so that
 * enabled can stop at the first directive whose target begins the event's.
 */
#include "log/log_filter.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace velmora {
namespace {

// Outer none: not a level name; inner none: "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
    struct Name {
        std::string_view text;
        std::optional<Level> level;
    };
    static constexpr Name names[] = {
        {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
        {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", std::nullopt},
    };
    for (const auto& name : names) {
        if (equals_ignoring_ascii_case(text, name.text)) return name.level;
    }
    return std::nullopt;
}

// A bare "debug" gets the empty target, which is a prefix of every target. The first "=" splits,
// so "a=b=info" fails: "b=info" is no level.
std::optional<LogDirective> parse_directive(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        auto level = parse_level(text);
        if (!level) return std::nullopt;
        return LogDirective{"", *level};
    }
    const auto target = trim(text.substr(0, equals));
    const auto level = parse_level(trim(text.substr(equals + 1)));
    if (target.empty() || !level) return std::nullopt;
    return LogDirective{std::string(target), *level};
}

}  // namespace

LogFilter::LogFilter(std::vector<LogDirective> directives) : by_precedence_(std::move(directives)) {
    // Reversed first so that, among equal targets, the later directive comes first.
    std::reverse(by_precedence_.begin(), by_precedence_.end());
    // Stable, or the reversal would be lost: "http=warn,debug,http=trace" becomes http=trace,
    // http=warn, debug.
    std::stable_sort(by_precedence_.begin(), by_precedence_.end(),
                     [](const LogDirective& a, const LogDirective& b) { return a.target.size() > b.target.size(); });
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    std::vector<LogDirective> directives;
    while (true) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        if (!item.empty()) {
            auto directive = parse_directive(item);
            if (!directive) return std::nullopt;
            directives.push_back(std::move(*directive));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Empty text ends here with no directives: a filter that drops everything, not the defaults.
    return LogFilter(std::move(directives));
}

// Dereferenced unchecked, so default_log_filter must always parse.
LogFilter LogFilter::defaults() { return *parse(default_log_filter); }

LogFilter LogFilter::from_variable(const std::optional<std::string>& value) {
    if (!value || !utf8::is_valid(*value)) return defaults();
    if (auto filter = parse(*value)) return std::move(*filter);
    return defaults();
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    for (const auto& directive : by_precedence_) {
        // Error is the smallest enumerator: under Info, Warn passes and Debug does not. An "off"
        // match also ends the search.
        if (target.starts_with(directive.target)) return directive.level && level <= *directive.level;
    }
    return false;
}

}  // namespace velmora
