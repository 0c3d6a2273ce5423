// The Date header of the web mirror's responses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora {

// IMF-fixdate in UTC, the form HTTP/1.1 prescribes: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::sys_seconds time);

// The Date text for the current second, formatted again only when the second has changed, so
// that a loop serving thousands of requests a second formats it once. Not synchronised: each
// event-loop thread keeps its own.
class HttpDateCache {
public:
    std::string_view at(std::chrono::system_clock::time_point now);

private:
    std::chrono::sys_seconds second_ = std::chrono::sys_seconds::min();
    std::string text_;
};

}  // namespace velmora
