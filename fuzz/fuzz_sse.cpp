// Event framing. However the stream is cut into chunks, the framer yields the same events
// (and the same outcome of the size limit) as when it gets the stream in one piece, and
// those are the events of a plain scan from the front for an empty line (a line end followed
// at once by another; a line end is CR LF, LF or a lone CR). Every event is then read.
//
// Input: a control byte, cut points, then the stream. Built as fuzz_sse_limit
// (FUZZ_NEAR_LIMIT), it inserts a run of filler bytes almost as long as the event limit at a
// chosen place, so that the limit is crossed, or not, by what the fuzzer writes around it;
// that costs milliseconds per input, so the plain target does without.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "core/feed.hpp"
#include "core/sse.hpp"

namespace {

using namespace velmora;

// Events are views into the stream when scanned, copies when framed.
template <class Text>
struct Framing {
    std::vector<Text> events;
    bool too_large = false;
    std::size_t pending = 0;
};

template <class A, class B>
bool operator==(const Framing<A>& a, const Framing<B>& b) {
    return a.too_large == b.too_large && a.pending == b.pending &&
           std::equal(a.events.begin(), a.events.end(), b.events.begin(), b.events.end(),
                      [](std::string_view x, std::string_view y) { return x == y; });
}

Framing<std::string> frame(const std::vector<std::string_view>& chunks) {
    EventFramer framer;
    Framing<std::string> out;
    for (const auto chunk : chunks) {
        framer.append(chunk);
        for (;;) {
            auto event = framer.next_event();
            if (!event.ok()) {
                const std::string text = event.error().full_text();
                FUZZ_CHECK(text == "SSE event exceeds the 16 MiB limit", text);
                out.too_large = true;
                return out;
            }
            if (!event->has_value()) break;
            out.events.push_back(std::move(**event));
        }
    }
    out.pending = framer.pending_bytes();
    return out;
}

// Bytes of the line end at i: 2 for CR LF, 1 for a lone CR or LF, 0 when there is none.
std::size_t line_end_at(std::string_view stream, std::size_t i) {
    if (i >= stream.size()) return 0;
    if (stream[i] == '\r') return stream.substr(i, 2) == "\r\n" ? 2 : 1;
    return stream[i] == '\n' ? 1 : 0;
}

// Where the first empty line begins (the line end before it), and the bytes of both ends.
struct EventEnd {
    std::size_t at;
    std::size_t length;
};

std::optional<EventEnd> find_event_end(std::string_view stream) {
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const std::size_t first = line_end_at(stream, i);
        if (first == 0) continue;
        if (const std::size_t second = line_end_at(stream, i + first)) return EventEnd{i, first + second};
    }
    return std::nullopt;
}

// What the framer must find: after one byte order mark at the start, which is dropped,
// events up to the first empty line, one after another, stopping at the first event
// (finished or not) over the limit. An unfinished tail's last line end may still be followed
// by the empty line, so it does not count.
Framing<std::string_view> scan(std::string_view stream) {
    Framing<std::string_view> out;
    if (stream.starts_with(byte_order_mark)) stream.remove_prefix(byte_order_mark.size());
    for (;;) {
        const auto end = find_event_end(stream);
        if (!end) {
            std::size_t least = stream.size();
            if (stream.ends_with("\r\n")) {
                least -= 2;
            } else if (stream.ends_with('\r') || stream.ends_with('\n')) {
                least -= 1;
            }
            if (least > max_event_bytes) {
                out.too_large = true;
            } else {
                out.pending = stream.size();
            }
            return out;
        }
        if (end->at > max_event_bytes) {
            out.too_large = true;
            return out;
        }
        out.events.push_back(stream.substr(0, end->at));
        stream.remove_prefix(end->at + end->length);
    }
}

template <class Text>
std::string describe(const Framing<Text>& f) {
    std::string out = std::to_string(f.events.size()) + " events";
    if (f.too_large) out += ", too large";
    out += ", pending " + std::to_string(f.pending);
    for (const std::string_view e : f.events) {
        out += "\n  [" + std::to_string(e.size()) + "] ";
        out += e.substr(0, 200);
    }
    return out;
}

// The event with every other non-empty line replaced by "-": what an event says depends on
// its data lines alone, whatever bytes the others hold. Replaced rather than emptied, so that
// the lines and their numbers stay (an emptied line between a CR and an LF would join them).
std::string data_lines_only(std::string_view event) {
    std::string out;
    std::size_t start = 0;
    while (start <= event.size()) {
        std::size_t end = start;
        while (end < event.size() && event[end] != '\r' && event[end] != '\n') ++end;
        const std::string_view line = event.substr(start, end - start);
        out += line.starts_with("data:") || line.empty() ? line : "-";
        const std::size_t ending = line_end_at(event, end);
        out += event.substr(end, ending);
        if (ending == 0) break;
        start = end + ending;
    }
    return out;
}

void check_event(const std::string& event) {
    const auto result = parse_sse_event(event);
    const auto again = parse_sse_event(event);
    FUZZ_CHECK(result.ok() == again.ok(), event);
    if (!result.ok()) {
        FUZZ_CHECK(!result.error().full_text().empty(), event);
        FUZZ_CHECK(result.error() == again.error(), event);
    } else {
        FUZZ_CHECK(*result == *again, event);
    }
    // Same lines, same line numbers in the errors: the same outcome.
    const auto from_data = parse_sse_event(data_lines_only(event));
    FUZZ_CHECK(result.ok() == from_data.ok(), event);
    if (!result.ok()) {
        FUZZ_CHECK(result.error() == from_data.error(), event);
    } else {
        FUZZ_CHECK(*result == *from_data, event);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto control = input.ConsumeIntegral<std::uint8_t>();
    std::vector<std::size_t> cuts(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (auto& cut : cuts) cut = input.ConsumeIntegral<std::uint16_t>();
    std::string stream = input.ConsumeRemainingBytesAsString();

#ifdef FUZZ_NEAR_LIMIT
    {
        // Within a few bytes of the limit, either side, once the fuzzer's own bytes count.
        const std::size_t filler = max_event_bytes - 8 + (control & 15);
        const std::size_t at = cuts.empty() ? 0 : cuts.front() % (stream.size() + 1);
        stream.insert(at, filler, 'x');
        for (auto& cut : cuts) cut = cut * (stream.size() / 65536 + 1);
    }
#else
    (void)control;
#endif

    std::vector<std::size_t> points;
    for (const auto cut : cuts) points.push_back(cut % (stream.size() + 1));
    std::sort(points.begin(), points.end());
    std::vector<std::string_view> chunks;
    std::size_t from = 0;
    for (const auto point : points) {
        chunks.push_back(std::string_view(stream).substr(from, point - from));
        from = point;
    }
    chunks.push_back(std::string_view(stream).substr(from));

    const auto whole = frame({stream});
    const auto cut = frame(chunks);
    const auto expected = scan(stream);
    FUZZ_CHECK(whole == expected, "in one piece: " + describe(whole) + "\nexpected: " + describe(expected));
    FUZZ_CHECK(cut == expected, "in " + std::to_string(chunks.size()) + " chunks: " + describe(cut) +
                                    "\nexpected: " + describe(expected));

    for (const auto& event : whole.events) {
        // A filler-sized event holds no data line worth reading again and again.
        if (event.size() < 64 * 1024) check_event(event);
    }
    return 0;
}
