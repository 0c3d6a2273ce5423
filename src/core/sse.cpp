#include "core/sse.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace velmora {

namespace {

constexpr std::string_view data_field = "data:";

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Calls on_line for every line; a line ends at CR LF, LF or a lone CR (a text without any
// is one line).
template <class OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
    LineBreakFinder breaks;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = breaks.next(text, start);
        on_line(text.substr(start, end - start));
        if (end == text.size()) return;
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    }
}

// The data lines' values joined by LF; an empty value before any content adds nothing. One
// data line, the usual event, is a view into the event; only several are copied into storage.
// Only data lines are judged as UTF-8: every other line is ignored, whatever bytes it holds.
// Neither CR nor LF occurs inside a multi-byte sequence, so a line is text or not on its own.
Result<std::optional<std::string_view>> join_data_lines(std::string_view event, std::string& storage) {
    std::optional<std::string_view> single;
    bool joined = false;
    std::size_t line_number = 0;
    std::size_t bad_line = 0;
    for_each_line(event, [&](std::string_view line) {
        ++line_number;
        if (bad_line != 0 || !line.starts_with(data_field)) return;
        if (!utf8::is_valid(line)) {
            bad_line = line_number;
            return;
        }
        line.remove_prefix(data_field.size());
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (joined) {
            storage.push_back('\n');
            storage.append(line);
        } else if (!single || single->empty()) {
            single = line;
        } else {
            storage.assign(*single);
            storage.push_back('\n');
            storage.append(line);
            joined = true;
        }
    });
    if (bad_line != 0) {
        return Error(fmt::format("invalid UTF-8 byte sequence in line {}", bad_line))
            .context("SSE event is not valid UTF-8");
    }
    if (joined) return std::optional<std::string_view>(storage);
    return single;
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

Result<std::optional<std::string_view>> event_data(std::string_view event, std::string& joined) {
    return join_data_lines(event, joined);
}

std::size_t LineBreakFinder::next(std::string_view text, std::size_t from) {
    if (lf_found_ && lf_ < from) {
        lf_found_ = false;
        lf_ = from;
    }
    if (!lf_found_) {
        const std::size_t at = text.find('\n', std::max(lf_, from));
        lf_found_ = at != std::string_view::npos;
        lf_ = lf_found_ ? at : text.size();
    }
    const std::size_t limit = std::max(lf_, from);
    const void* cr = std::memchr(text.data() + from, '\r', limit - from);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - text.data()) : limit;
}

void LineBreakFinder::drop_front(std::size_t removed) {
    if (lf_ >= removed) {
        lf_ -= removed;
    } else {
        lf_found_ = false;
        lf_ = 0;
    }
}

void EventFramer::append(std::string_view chunk) { pending_.append(chunk); }

Result<std::optional<std::string>> EventFramer::next_event() {
    if (at_stream_start_) {
        // Until three bytes are in, or fewer that cannot begin one, it is not known whether
        // the stream starts with a byte order mark; those bytes hold no line end meanwhile.
        const std::string_view head = std::string_view(pending_).substr(0, byte_order_mark.size());
        if (head.size() < byte_order_mark.size() && byte_order_mark.starts_with(head)) {
            return std::optional<std::string>();
        }
        if (head == byte_order_mark) pending_.erase(0, byte_order_mark.size());
        at_stream_start_ = false;
    }
    // The LF of a CR LF that ended the last event belongs to that event.
    if (skip_lf_ && begin_ < pending_.size()) {
        if (pending_[begin_] == '\n') {
            ++begin_;
            breaks_.drop_front(1);
        }
        skip_lf_ = false;
    }
    const std::string_view unfinished = std::string_view(pending_).substr(begin_);
    for (std::size_t i = scanned_; i < unfinished.size(); ++i) {
        if (!at_line_start_) {
            i = breaks_.next(unfinished, i);
            if (i == unfinished.size()) break;
        }
        const char c = unfinished[i];
        if (!is_line_break(c)) {
            at_line_start_ = false;
            after_cr_ = false;
        } else if (c == '\n' && after_cr_) {
            after_cr_ = false;  // the second half of a CR LF: still one line end
        } else if (at_line_start_) {
            return take_event(unfinished.substr(0, line_end_at_), i + 1, c == '\r');
        } else {
            at_line_start_ = true;
            after_cr_ = c == '\r';
            line_end_at_ = i;
        }
    }
    scanned_ = unfinished.size();
    // A trailing line end may still be followed by the empty line, so it does not count
    // against the limit; the outcome is then the same however the stream is cut into chunks.
    const std::size_t least_length = at_line_start_ ? line_end_at_ : unfinished.size();
    if (least_length > max_event_bytes) return event_too_large();
    pending_.erase(0, begin_);
    begin_ = 0;
    return std::optional<std::string>();
}

Result<std::optional<std::string>> EventFramer::take_event(std::string_view event, std::size_t consumed,
                                                           bool ended_in_cr) {
    if (event.size() > max_event_bytes) return event_too_large();
    std::string taken(event);
    begin_ += consumed;
    breaks_.drop_front(consumed);
    scanned_ = 0;
    at_line_start_ = false;
    after_cr_ = false;
    skip_lf_ = ended_in_cr;
    return std::optional<std::string>(std::move(taken));
}

std::size_t EventFramer::pending_bytes() const { return pending_.size() - begin_; }

}  // namespace velmora
