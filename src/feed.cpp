/*
 * Decodes a manager feed, already parsed as JSON, into a list of orders and an optional flag for
 * whether the plant runs. The top-level key selects one of two layouts, and a shared decoder then
 * walks the order list with the function for that layout before it reads the plant. Each record is
 * checked for shape first and then read field by field through a reader that remembers its first
 * error. Any error ends the decoding of the whole feed, so no partial result is returned. Places
 * and record names travel along as views and become text when an error is built.
 */
#include "feed.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace velmora {

namespace json = boost::json;

namespace {

// Enough of a long string to recognise it in a log line without flooding the line.
constexpr std::size_t quoted_string_max_bytes = 40;

// Returns the text as a JSON string literal, so quotes and control characters are escaped and
// cannot break up a log line. The limit counts bytes of the raw text; escapes, quotes and the dots
// come on top.
std::string quote_clipped(std::string_view text) {
    std::size_t cut = text.size();
    bool clipped = false;
    if (cut > quoted_string_max_bytes) {
        // Moves the cut back to the start of a character, so that the serializer is not handed
        // half of one.
        cut = quoted_string_max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        clipped = true;
    }
    std::string quoted = json::serialize(json::string_view(text.data(), cut));
    // The last character is the closing quote, so the dots go just inside it: 41 letters give 40
    // letters and "..." between the quotes.
    if (clipped) quoted.insert(quoted.size() - 1, "...");
    return quoted;
}

// Names a value for the "found ..." part of a message. Scalars show their value, arrays just their
// size and objects nothing more, which keeps the message short.
std::string describe(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return v.get_bool() ? "the boolean true" : "the boolean false";
        case json::kind::int64: return fmt::format("the number {}", v.get_int64());
        case json::kind::uint64: return fmt::format("the number {}", v.get_uint64());
        case json::kind::double_: return fmt::format("the number {}", v.get_double());
        case json::kind::string: return "the string " + quote_clipped(v.get_string());
        case json::kind::array: {
            const std::size_t n = v.get_array().size();
            return fmt::format("an array of {} {}", n, n == 1 ? "element" : "elements");
        }
        case json::kind::object: return "an object";
    }
    return "an unknown value";
}

// Where in the document a mismatch sits ("queue[2]", "plant"), and which record is read there.
// Only views: the path is spelled out when a mismatch is reported, not for every order read.
struct Place {
    // Empty for the feed itself, whose messages then begin with the record name.
    std::string_view key;
    std::optional<std::size_t> index;
    std::string_view record;

    // With key "queue" and index 2 the text starts "queue[2]: struct BoardOrder: "; without an
    // index it is "plant: struct PlantFeed: ".
    Error mismatch(std::string_view detail) const {
        if (key.empty()) return Error(fmt::format("{}: {}", record, detail));
        if (index) return Error(fmt::format("{}[{}]: {}: {}", key, *index, record, detail));
        return Error(fmt::format("{}: {}: {}", key, record, detail));
    }
};

// A field of a record, in object form (by key) or array form (by position).
struct Field {
    const Place& place;
    std::string_view key;
    // Set in array form, where the position helps to find the value because the document shows no
    // key.
    std::optional<std::size_t> element;

    Error expected(std::string_view what, const json::value& found) const {
        const std::string name = element ? fmt::format("field \"{}\" (element {})", key, *element)
                                         : fmt::format("field \"{}\"", key);
        return place.mismatch(fmt::format("{}: expected {}, found {}", name, what, describe(found)));
    }
};

// Reads the fields of one record, by key in object form or by position in array form (a
// missing key or a short array leaves the field absent). The first mismatch is kept and
// every later read gives nothing, so a record is decoded all-or-nothing.
class RecordReader {
public:
    // Keeps references to both arguments, so they must outlive the reader. The value must be an
    // object or an array: a lookup treats whatever is not an array as an object, which is why the
    // record's shape is checked beforehand.
    RecordReader(const json::value& v, const Place& place) : value_(v), place_(place) {}

    // Absent and null both give nothing without an error; a value of another type is recorded as
    // the error. The text is copied, since the JSON document does not live as long as the order.
    std::optional<std::string> string(std::size_t index, std::string_view key) {
        const json::value* v = present(index, key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) return fail(expected(index, key, "a string", *v));
        return std::string(v->get_string().data(), v->get_string().size());
    }

    std::optional<double> number(std::size_t index, std::string_view key) {
        const json::value* v = present(index, key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_number()) return fail(expected(index, key, "a number", *v));
        // The feed may write a number as 90 or 90.5; integer kinds are converted to double here.
        return v->to_number<double>();
    }

    std::optional<bool> boolean(std::size_t index, std::string_view key) {
        const json::value* v = present(index, key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_bool()) return fail(expected(index, key, "a boolean", *v));
        return v->get_bool();
    }

    // A field that must be given, null not counting.
    std::string required_string(std::size_t index, std::string_view key) {
        // Looks the field up directly, because the helper for optional fields would hide a null. A
        // missing field is reported as missing, while null fails the string test and reads
        // "expected a string, found null". The empty string returned on failure has no meaning of
        // its own; the caller must look at the error.
        if (error_) return {};
        const json::value* v = lookup(index, key);
        if (v == nullptr) {
            fail(place_.mismatch(fmt::format("missing field \"{}\"", key)));
            return {};
        }
        if (!v->is_string()) {
            fail(expected(index, key, "a string", *v));
            return {};
        }
        return std::string(v->get_string().data(), v->get_string().size());
    }

    const std::optional<Error>& error() const { return error_; }

private:
    // Array form uses the position and ignores the key; object form does the reverse. Callers
    // therefore pass both, and they must agree on the same field.
    const json::value* lookup(std::size_t index, std::string_view key) const {
        if (value_.is_array()) {
            const json::array& a = value_.get_array();
            return index < a.size() ? &a[index] : nullptr;
        }
        return value_.get_object().if_contains(json::string_view(key.data(), key.size()));
    }

    // The field's value when it is given and not null, and no earlier field failed.
    const json::value* present(std::size_t index, std::string_view key) const {
        // This check keeps the first error: once one is stored, later reads stop before they could
        // replace it.
        if (error_) return nullptr;
        const json::value* v = lookup(index, key);
        return v == nullptr || v->is_null() ? nullptr : v;
    }

    Error expected(std::size_t index, std::string_view key, std::string_view what, const json::value& found) const {
        const std::optional<std::size_t> element = value_.is_array() ? std::optional(index) : std::nullopt;
        return Field{place_, key, element}.expected(what, found);
    }

    // Returns nullopt so that an optional-returning reader can store the error and leave in one
    // statement.
    std::nullopt_t fail(Error error) {
        error_ = std::move(error);
        return std::nullopt;
    }

    const json::value& value_;
    const Place& place_;
    std::optional<Error> error_;
};

// An object, or an array of at most max_elements values (exactly, when exact).
Status check_record_shape(const json::value& v, const Place& place, std::size_t max_elements, bool exact) {
    // Objects pass with any set of keys; fields missing from them are dealt with when they are
    // read.
    if (v.is_object()) return {};
    if (!v.is_array()) return place.mismatch(fmt::format("expected an object or an array, found {}", describe(v)));
    const std::size_t n = v.get_array().size();
    if (exact ? n == max_elements : n <= max_elements) return {};
    // The expected size is added to the record name, giving for example "queue[0]: struct
    // BoardOrder with 4 elements: found an array of 3 elements". The place holds a view of this
    // local text, so the message is built before it goes out of scope.
    const std::string record = fmt::format("{} with {}{} {}", place.record, exact ? "" : "at most ", max_elements,
                                           max_elements == 1 ? "element" : "elements");
    const Place sized{place.key, place.index, record};
    return sized.mismatch(fmt::format("found {}", describe(v)));
}

// The array form must have exactly four elements, so an unknown value has to be given as null
// there. The id is required; the other fields may be absent.
Result<Order> board_order(const json::value& v, const Place& place) {
    if (Status shape = check_record_shape(v, place, 4, true); !shape) return std::move(shape).error();
    RecordReader r(v, place);
    Order order;
    order.id = r.required_string(0, "id");
    order.plate = r.string(1, "plate");
    order.state = OrderState::parse(r.string(2, "state"));
    order.until_finished_s = r.number(3, "until_finished_s");
    // One check after all reads is enough, since the reader keeps the first error; the partly
    // filled order is dropped.
    if (r.error()) return *r.error();
    return order;
}

// Here a shorter array is accepted and its missing tail is absent: a single element sets just the
// id. The positions differ from the board layout, with the number at 2 and the state at 3.
Result<Order> interim_order(const json::value& v, const Place& place) {
    if (Status shape = check_record_shape(v, place, 5, false); !shape) return std::move(shape).error();
    RecordReader r(v, place);
    Order order;
    // A missing or null id becomes an empty string instead of an error, unlike in the board
    // layout.
    order.id = r.string(0, "id").value_or(std::string());
    order.plate = r.string(1, "vehicle_identification_number");
    order.number = r.string(2, "Number");
    order.state = OrderState::parse(r.string(3, "state"));
    order.until_finished_s = r.number(4, "until_finished_s");
    if (r.error()) return *r.error();
    return order;
}

// An empty optional means that the feed does not say; an error means that it says something
// unreadable. No plant, a null plant, [] and [null] all give the empty optional, while [true]
// gives true.
Result<std::optional<bool>> plant_running(const json::object& feed, const Place& feed_place) {
    const json::value* plant = feed.if_contains("plant");
    if (plant == nullptr || plant->is_null()) return std::optional<bool>();
    if (!plant->is_object() && !plant->is_array()) {
        // Tested before the general shape check so that the message can name the field and mention
        // null as allowed.
        return Field{feed_place, "plant", std::nullopt}.expected("an object, an array or null", *plant);
    }
    const Place place{"plant", std::nullopt, "struct PlantFeed"};
    if (Status shape = check_record_shape(*plant, place, 1, false); !shape) return std::move(shape).error();
    RecordReader r(*plant, place);
    std::optional<bool> running = r.boolean(0, "running");
    if (r.error()) return *r.error();
    return running;
}

using OrderDecoder = Result<Order> (*)(const json::value&, const Place&);

// The key must exist in the feed, because at() throws for a missing one; the caller tests for it
// first. The decoder argument is what differs between the layouts.
Result<Feed> decode_feed(const json::object& feed, std::string_view key, std::string_view record,
                         std::string_view order_record, OrderDecoder decode_order) {
    const Place feed_place{{}, std::nullopt, record};
    const json::value& list = feed.at(json::string_view(key.data(), key.size()));
    if (!list.is_array()) return Field{feed_place, key, std::nullopt}.expected("an array", list);
    Feed result;
    const json::array& items = list.get_array();
    result.orders.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The temporary place lives until the call returns, which is long enough for the reader
        // that refers to it.
        Result<Order> order = decode_order(items[i], Place{key, i, order_record});
        if (!order) return std::move(order).error();
        result.orders.push_back(std::move(*order));
    }
    // Read after the orders, so a bad order is reported in preference to a bad plant.
    Result<std::optional<bool>> running = plant_running(feed, feed_place);
    if (!running) return std::move(running).error();
    result.plant_running = *running;
    return result;
}

}  // namespace

Result<Feed> parse_feed(boost::json::value value) {
    if (const json::object* feed = value.if_object()) {
        // The presence of the key alone picks the layout, and "queue" wins when both keys exist. A
        // null "queue" therefore fails as not being an array and does not fall through to "data".
        if (feed->contains("queue")) {
            Result<Feed> board = decode_feed(*feed, "queue", "struct BoardFeed", "struct BoardOrder", board_order);
            if (!board) return std::move(board).error().context("parsing board feed");
            return board;
        }
        if (feed->contains("data")) {
            Result<Feed> interim =
                decode_feed(*feed, "data", "struct InterimFeed", "struct InterimOrder", interim_order);
            if (!interim) return std::move(interim).error().context("parsing interim feed");
            return interim;
        }
    }
    // Reached for a value that is not an object as well as for an object with neither key.
    return Error("unrecognized manager feed shape (no 'queue' or 'data' key)");
}

}  // namespace velmora
