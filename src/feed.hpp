// Decoding one manager event (an already-parsed JSON value) into orders.
#pragma once

#include <optional>
#include <vector>

#include <boost/json/fwd.hpp>

#include "error.hpp"
#include "model.hpp"

namespace velmora {

struct Feed {
    std::vector<Order> orders;
    std::optional<bool> plant_running;

    friend bool operator==(const Feed&, const Feed&) = default;
};

// The board layout ("queue") or the interim layout ("data"), decoded strictly. A mismatch
// fails the whole event; its text names the order, the record, the field, what was expected
// and what was found, e.g. `parsing board feed: queue[2]: struct BoardOrder: field "id":
// expected a string, found the number 17`.
Result<Feed> parse_feed(boost::json::value value);

}  // namespace velmora
