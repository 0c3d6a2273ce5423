// Feed decoding of any JSON document. A feed that decodes has one order per element of its
// list, each under the id its record gives; a feed that does not says which layout failed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "check.hpp"
#include "feed.hpp"

namespace {

namespace json = boost::json;
using namespace velmora;

// The id a record gives, when it gives one as a string.
const json::string* record_id(const json::value& record) {
    if (const auto* object = record.if_object()) {
        const json::value* id = object->if_contains("id");
        return id ? id->if_string() : nullptr;
    }
    if (const auto* array = record.if_array()) return array->empty() ? nullptr : (*array)[0].if_string();
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json::parse_options options;
    options.max_depth = 64;  // as deep as the stream reader goes
    json::error_code ec;
    json::value document = json::parse(json::string_view(reinterpret_cast<const char*>(data), size), ec,
                                       json::storage_ptr(), options);
    if (ec) return 0;

    const json::object* object = document.if_object();
    const char* key = nullptr;
    if (object && object->contains("queue")) {
        key = "queue";
    } else if (object && object->contains("data")) {
        key = "data";
    }

    const Result<Feed> feed = parse_feed(document);
    if (!feed.ok()) {
        const std::string text = feed.error().full_text();
        if (key == nullptr) {
            FUZZ_CHECK(text == "unrecognized manager feed shape (no 'queue' or 'data' key)", text);
        } else {
            const std::string_view layout = std::string_view(key) == "queue" ? "parsing board feed: "
                                                                             : "parsing interim feed: ";
            FUZZ_CHECK(text.starts_with(layout), text);
        }
        return 0;
    }

    FUZZ_CHECK(key != nullptr, "decoded a document with neither list");
    const json::value& list = object->at(key);
    FUZZ_CHECK(list.is_array(), "decoded a list that is not an array");
    const json::array& records = list.get_array();
    FUZZ_CHECK(feed->orders.size() == records.size(),
               std::to_string(feed->orders.size()) + " orders from " + std::to_string(records.size()) + " records");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json::string* id = record_id(records[i]);
        const std::string expected = id ? std::string(id->data(), id->size()) : std::string();
        FUZZ_CHECK(feed->orders[i].id == expected,
                   "order " + std::to_string(i) + " has id '" + feed->orders[i].id + "'");
    }
    return 0;
}
