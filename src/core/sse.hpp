// Server-Sent Events framing: cutting the stream into events and reading an event's data.
// What the data says is for the feed decoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora {

// An unfinished event may not grow past this; a peer that never ends its event would
// otherwise grow the buffer without bound.
inline constexpr std::size_t max_event_bytes = 16 * 1024 * 1024;

// Index of the first occurrence of the needle, or none.
std::optional<std::size_t> find_subsequence(std::string_view haystack, std::string_view needle);

// One event's bytes (without the terminating blank line): its "data" lines' values joined by
// LF, none when it has no data line, or an error when a data line is not UTF-8 text (other
// lines are ignored whatever they hold). One data line, the usual event, is a view into the
// event; several are joined into `joined`, which must outlive the view.
Result<std::optional<std::string_view>> event_data(std::string_view event, std::string& joined);

// Finds the next CR or LF with memchr, remembering where the next LF is, so that a text of
// lone CRs is not searched to its end for an LF at every line: each byte is looked at about
// twice, whatever the mix of line ends. Positions asked for never decrease; the text may
// grow at its end between calls, and lose bytes at its front through drop_front.
class LineBreakFinder {
public:
    // The first CR or LF at or after from, or the text's size when there is none.
    std::size_t next(std::string_view text, std::size_t from);

    // The text's first bytes were removed: positions move down by that much.
    void drop_front(std::size_t removed);

private:
    std::size_t lf_ = 0;  // the next LF when lf_found_; otherwise no LF before it
    bool lf_found_ = false;
};

// The UTF-8 byte order mark, which an encoder may put before a text.
inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Pending bytes of one stream. One byte order mark at the very start of the stream is no part
// of it and is dropped (one anywhere else is kept). A line ends at CR LF, LF or a lone CR, and
// an event ends at the first empty line, that is, where one line end follows another at once. Scanning resumes
// where the last scan stopped, so a large unfinished event is not rescanned after every small
// chunk; the events found are the same as with a scan from the front, however the stream is
// cut into chunks.
class EventFramer {
public:
    void append(std::string_view chunk);

    // The next complete event without the line end that ends its last line and the empty
    // line after it; none when no complete event is buffered; an error when the event
    // (finished or not) is longer than max_event_bytes, which is reported the same however
    // the stream was cut into chunks.
    Result<std::optional<std::string>> next_event();

    std::size_t pending_bytes() const;

private:
    // Hands out the event and moves past it and the consumed bytes of its end.
    Result<std::optional<std::string>> take_event(std::string_view event, std::size_t consumed, bool ended_in_cr);

    std::string pending_;
    bool at_stream_start_ = true;  // whether a byte order mark may still be dropped
    std::size_t begin_ = 0;        // start of the unfinished event within pending_
    std::size_t scanned_ = 0;      // bytes after begin_ already scanned
    // Where the scan stands, so that a line end split over two chunks is read as one.
    bool at_line_start_ = false;   // the last scanned byte ended a line
    bool after_cr_ = false;        // ... and it was a CR, which an LF may still complete
    std::size_t line_end_at_ = 0;  // where that line end began: the event's end if the next line is empty
    bool skip_lf_ = false;         // the last event ended in a CR whose LF has not arrived yet
    LineBreakFinder breaks_;       // positions relative to begin_
};
}  // namespace velmora
