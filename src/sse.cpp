#include "sse.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "utf8.hpp"

namespace velmora {

namespace json = boost::json;

namespace {

// Far deeper than any feed; bounds the parser's work and memory on hostile input.
constexpr std::size_t json_max_depth = 64;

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

// Neither CR nor LF occurs inside a multi-byte sequence, so the first line that fails on its
// own is where the event stops being text.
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

std::string position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_lf = before.rfind('\n');
    const std::string_view line_start = last_lf == std::string_view::npos ? before : before.substr(last_lf + 1);
    const auto characters = std::count_if(line_start.begin(), line_start.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return fmt::format("line {}, column {}", line, characters + 1);
}

Result<json::value> read_json(std::string_view text, const json::storage_ptr& storage) {
    json::parse_options options;
    options.max_depth = json_max_depth;
    json::stream_parser parser(storage, options);
    parser.reset(storage);
    json::error_code ec;
    std::size_t offset = parser.write(text.data(), text.size(), ec);
    if (!ec) {
        parser.finish(ec);
        offset = text.size();
    }
    if (ec) {
        std::string reason = ec.message();
        if (ec == json::error::too_deep) reason += fmt::format(" (more than {} levels of nesting)", json_max_depth);
        return Error(fmt::format("{} at {}", reason, position_of(text, offset)));
    }
    return parser.release();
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
    // The document lives only until it is decoded: one arena for the parser and every part of
    // the value, released at once, instead of an allocation per string, array and object.
    json::monotonic_resource arena(2 * data.size() + 1024);
    Result<json::value> value = read_json(data, &arena);
    if (!value) return std::move(value).error().context("SSE data is not valid JSON");
    Result<Feed> feed = parse_feed(std::move(*value));
    if (!feed) return std::move(feed).error();
    return std::optional<Feed>(std::move(*feed));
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
