// Server-Sent Events framing: cutting the stream into events and reading an event's data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "feed.hpp"

namespace velmora {

// An unfinished event may not grow past this; a peer that never ends its event would
// otherwise grow the buffer without bound.
inline constexpr std::size_t max_event_bytes = 16 * 1024 * 1024;

// Index of the first occurrence of the needle, or none.
std::optional<std::size_t> find_subsequence(std::string_view haystack, std::string_view needle);

// One event's bytes (without the terminating blank line): a Feed, nothing (no data), or an error.
Result<std::optional<Feed>> parse_sse_event(std::string_view event);

// Pending bytes of one stream. Only LF LF ends an event. Scanning resumes where the last
// scan stopped, so a large unfinished event is not rescanned after every small chunk; the
// events found are the same as with a scan from the front.
class EventFramer {
public:
    void append(std::string_view chunk);

    // The next complete event without its LF LF; none when no complete event is buffered;
    // an error when the event (finished or not) is longer than max_event_bytes, which is
    // reported the same however the stream was cut into chunks.
    Result<std::optional<std::string>> next_event();

    std::size_t pending_bytes() const;

private:
    std::string pending_;
    std::size_t begin_ = 0;     // start of the unfinished event within pending_
    std::size_t scanned_ = 0;   // bytes after begin_ already known to hold no LF LF
};

}  // namespace velmora
