#include "sse.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "utf8.hpp"

namespace velmora {

namespace {

constexpr std::string_view data_field = "data:";

// Calls on_line for every LF-separated line (a text without LF is one line).
template <class OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            on_line(text.substr(start));
            return;
        }
        on_line(text.substr(start, end - start));
        start = end + 1;
    }
}

// LF never occurs inside a multi-byte sequence, so the first line that fails on its own is
// where the event stops being text.
Error utf8_error(std::string_view event) {
    std::size_t line_number = 0;
    std::size_t bad_line = 0;
    for_each_line(event, [&](std::string_view line) {
        ++line_number;
        if (bad_line == 0 && !utf8::is_valid(line)) bad_line = line_number;
    });
    return Error(fmt::format("invalid UTF-8 byte sequence in line {}", bad_line));
}

// The data lines joined by LF. One data line, the usual event, is given as a view into the
// event; only several are copied together into storage.
std::string_view join_data_lines(std::string_view event, std::string& storage) {
    std::string_view single;
    bool joined = false;
    for_each_line(event, [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(data_field)) return;
        line.remove_prefix(data_field.size());
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (joined) {
            storage.push_back('\n');
            storage.append(line);
        } else if (single.empty()) {
            single = line;  // an empty value before any content adds nothing
        } else {
            storage.assign(single);
            storage.push_back('\n');
            storage.append(line);
            joined = true;
        }
    });
    return joined ? std::string_view(storage) : single;
}

bool is_blank(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return true;
    // Any other ASCII byte is content; only a non-ASCII character needs the Unicode rule.
    if (static_cast<unsigned char>(text[first]) < 0x80) return false;
    return !non_empty(std::string(text)).has_value();
}

Error event_too_large() {
    return Error(fmt::format("SSE event exceeds the {} MiB limit", max_event_bytes / (1024 * 1024)));
}

}  // namespace

std::optional<std::size_t> find_subsequence(std::string_view haystack, std::string_view needle) {
    const std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

Result<std::optional<Feed>> parse_sse_event(std::string_view event) {
    if (!utf8::is_valid(event)) return utf8_error(event).context("SSE event is not valid UTF-8");
    std::string joined;
    const std::string_view data = join_data_lines(event, joined);
    if (is_blank(data)) return std::optional<Feed>();
    Result<Feed> feed = decode_feed(data);
    if (!feed) return std::move(feed).error();
    return std::optional<Feed>(std::move(*feed));
}

void EventFramer::append(std::string_view chunk) { pending_.append(chunk); }

Result<std::optional<std::string>> EventFramer::next_event() {
    const std::string_view unfinished = std::string_view(pending_).substr(begin_);
    // One byte of overlap: an LF that ended the last scan may pair with the first new byte.
    const std::size_t resume = scanned_ > 0 ? scanned_ - 1 : 0;
    if (const auto at = find_subsequence(unfinished.substr(resume), "\n\n")) {
        const std::size_t length = resume + *at;
        if (length > max_event_bytes) return event_too_large();
        std::string event(unfinished.substr(0, length));
        begin_ += length + 2;
        scanned_ = 0;
        return std::optional<std::string>(std::move(event));
    }
    scanned_ = unfinished.size();
    // A trailing LF may still become the event's end, so it does not count against the limit;
    // the outcome is then the same however the stream is cut into chunks.
    const std::size_t least_length = unfinished.size() - (unfinished.ends_with('\n') ? 1 : 0);
    if (least_length > max_event_bytes) return event_too_large();
    pending_.erase(0, begin_);
    begin_ = 0;
    return std::optional<std::string>();
}

std::size_t EventFramer::pending_bytes() const { return pending_.size() - begin_; }

}  // namespace velmora
