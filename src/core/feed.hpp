// Decoding one manager event's data (JSON text) into orders.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace velmora {

struct Feed {
    std::vector<Order> orders;
    std::optional<bool> plant_running;

    friend bool operator==(const Feed&, const Feed&) = default;
};

// The board layout ("queue") or the interim layout ("data"), read straight into orders and
// decoded strictly. Text that is not one JSON document fails with "SSE data is not valid
// JSON" and the line and column. A mismatch fails the whole event; its text names the
// order, the record, the field, what was expected and what was found, e.g. `parsing board
// feed: queue[2]: struct BoardOrder: field "id": expected a string, found the number 17`.
// Values under keys that are not read may nest to any depth.
Result<Feed> decode_feed(std::string_view data_text);

// An event's data text as the stream client sees it: data that is blank (Unicode white space
// only, or nothing) is no feed; anything else is decoded as above.
Result<std::optional<Feed>> feed_from_data(std::string_view data_text);

// One Server-Sent Event's bytes (without the blank line that ends it): its data (see
// event_data) as a feed, none when it carries no data, or an error.
Result<std::optional<Feed>> parse_sse_event(std::string_view event);

}  // namespace velmora
