// Runs a fixed number of manager events through the feed path and through the reference
// (the same framing, then Boost.JSON's document parse of the same bytes), each in a function
// of its own, so that feed_instructions.sh can count each one's instructions with callgrind:
// a figure that does not move with the load of a shared machine.
//
//   feed_instructions ORDERS EVENTS
#include <cstdlib>
#include <string>

#include <boost/json/parse.hpp>

#include "board_event.hpp"
#include "core/model.hpp"
#include "core/sse.hpp"
#include "io/stream_loop.hpp"

namespace {

using namespace velmora;

// Both paths frame the event the same way; they differ in what reads it.
template <class Read>
bool frame_and_read(EventFramer& framer, const std::string& event, Read read) {
    framer.append(event);
    auto framed = framer.next_event();
    return framed.ok() && framed->has_value() && read(**framed);
}

[[gnu::noinline]] bool measure_feed_path(const std::string& event, int events) {
    SharedSnapshot snapshot;
    EventFramer framer;
    for (int i = 0; i < events; ++i) {
        const bool ok = frame_and_read(framer, event, [&](const std::string& framed) {
            auto feed = parse_sse_event(framed);
            if (!feed || !*feed) return false;
            store_feed(snapshot, std::move(**feed));
            return true;
        });
        if (!ok) return false;
    }
    return true;
}

[[gnu::noinline]] bool measure_reference(const std::string& event, int events) {
    EventFramer framer;
    for (int i = 0; i < events; ++i) {
        const bool ok = frame_and_read(framer, event, [](const std::string& framed) {
            // The data line's JSON, as the stream reader finds it.
            const boost::json::value value = boost::json::parse(std::string_view(framed).substr(6));
            return value.is_object();
        });
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string event = bench::board_event(std::strtoul(argv[1], nullptr, 10));
    const int events = std::atoi(argv[2]);
    return measure_feed_path(event, events) && measure_reference(event, events) ? 0 : 1;
}
