// Which events the logging facility lets through: a list of target=level directives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace velmora {

inline constexpr const char* log_filter_variable = "VELMORA_LOG";
// The second entry is the HTTP layer's own target.
inline constexpr std::string_view default_log_filter = "velmora=info,http=info";

struct LogDirective {
    std::string target;          // empty: every target
    std::optional<Level> level;  // none: "off"
};

class LogFilter {
public:
    // Comma-separated "target=level", a bare level (every target) or "off"; levels error, warn,
    // info, debug, trace in any case. Empty items are skipped. None when any directive is invalid.
    static std::optional<LogFilter> parse(std::string_view text);
    static LogFilter defaults();
    // The filter for the variable's value: unset, not UTF-8 or not parsing gives the defaults.
    static LogFilter from_variable(const std::optional<std::string>& value);

    // The directive with the longest matching target prefix decides; of equal targets the
    // later one. No matching directive: dropped.
    bool enabled(Level level, std::string_view target) const;

private:
    explicit LogFilter(std::vector<LogDirective> directives);
    std::vector<LogDirective> by_precedence_;
};

}  // namespace velmora
