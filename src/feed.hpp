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

Result<Feed> parse_feed(boost::json::value value);

}  // namespace velmora
