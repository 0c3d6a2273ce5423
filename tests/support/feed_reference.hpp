// The feed decoded the plain way, through a Boost.JSON document: what the streaming decoder
// is checked against, by the unit tests and the fuzz target. Not used by velmora itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/feed.hpp"

namespace velmora::reference {

// As decode_feed, but nesting deeper than max_depth is rejected as "too deep": a document
// is built first, by a reader that recurses once per level.
Result<Feed> decode_feed_dom(std::string_view data_text, std::size_t max_depth);

}  // namespace velmora::reference
