/*
 * Parses a feed's JSON text into a complete DOM and then builds a Feed from it. The top-level key
 * selects one of two layouts, whose orders and plant record are decoded in turn. A record may be
 * an object or an array, and its shape must be checked before a RecordReader touches it. The first
 * failure ends the decoding and is returned as an Error, with no partial Feed.
 */
#include "feed_reference.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "core/feed_text.hpp"

namespace velmora::reference {

namespace json = boost::json;
using feed_text::Place;

namespace {

// Boost.JSON's parser stores an integer as int64 where it fits, as uint64 only above that, and
// anything with a fraction or exponent as double: 5, 9223372036854775808 and 5.0 take three
// different branches.
std::string describe(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null: return feed_text::found_null();
    case json::kind::bool_: return feed_text::found_boolean(v.get_bool());
    case json::kind::int64: return feed_text::found_number(v.get_int64());
    case json::kind::uint64: return feed_text::found_number(v.get_uint64());
    case json::kind::double_: return feed_text::found_number(v.get_double());
    case json::kind::string: return feed_text::found_string(v.get_string());
    case json::kind::array: return feed_text::found_array(v.get_array().size());
    case json::kind::object: return feed_text::found_object();
    }
    return "an unknown value";
}

// Callers give an element only for a field of a record in array form.
Error expected(const Place& place, std::string_view key, std::optional<std::size_t> element, std::string_view what,
               const json::value& found) {
    return place.mismatch(feed_text::field_mismatch(key, element, what, describe(found)));
}

// Reads the fields of one record, by key in object form or by position in array form. The
// first mismatch is kept and every later read gives nothing.
class RecordReader {
public:
    RecordReader(const json::value& v, const Place& place) : value_(v), place_(place) {}

    // Nothing comes back for an absent field, a null, a wrong type or an earlier error alike. Only
    // error() tells them apart, so callers test it after the last read.
    std::optional<std::string> string(std::size_t index, std::string_view key) {
        const json::value* v = present(index, key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) return fail(index, key, "a string", *v);
        return std::string(v->get_string());
    }

    std::optional<double> number(std::size_t index, std::string_view key) {
        const json::value* v = present(index, key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_number()) return fail(index, key, "a number", *v);
        // Integers are accepted and converted; above 2^53 the double may be rounded.
        return v->to_number<double>();
    }

    std::optional<bool> boolean(std::size_t index, std::string_view key) {
        const json::value* v = present(index, key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_bool()) return fail(index, key, "a boolean", *v);
        return v->get_bool();
    }

    // Uses lookup instead of present so that a null isn't taken for an absent field: it fails as a
    // value that is not a string. The early return keeps a later failure from replacing the first.
    std::string required_string(std::size_t index, std::string_view key) {
        if (error_) return {};
        const json::value* v = lookup(index, key);
        if (v == nullptr) {
            error_ = place_.mismatch("missing field \"" + std::string(key) + "\"");
            return {};
        }
        if (!v->is_string()) {
            fail(index, key, "a string", *v);
            return {};
        }
        return std::string(v->get_string());
    }

    const std::optional<Error>& error() const { return error_; }

private:
    // An index past the end of a short array counts as an absent field. What isn't an array is
    // read as an object, which holds only once check_record_shape has passed.
    const json::value* lookup(std::size_t index, std::string_view key) const {
        if (value_.is_array()) {
            const json::array& a = value_.get_array();
            return index < a.size() ? &a[index] : nullptr;
        }
        return value_.get_object().if_contains(key);
    }

    const json::value* present(std::size_t index, std::string_view key) const {
        if (error_) return nullptr;
        const json::value* v = lookup(index, key);
        return v == nullptr || v->is_null() ? nullptr : v;
    }

    // Returning nullopt lets each optional reader record the error and give nothing in one
    // statement. Callers get here only while error_ is empty, which is what keeps the first
    // mismatch.
    std::nullopt_t fail(std::size_t index, std::string_view key, std::string_view what, const json::value& found) {
        const std::optional<std::size_t> element = value_.is_array() ? std::optional(index) : std::nullopt;
        error_ = expected(place_, key, element, what, found);
        return std::nullopt;
    }

    // Both are references, so the value and the Place must outlive the reader.
    const json::value& value_;
    const Place& place_;
    std::optional<Error> error_;
};

// Objects pass whatever their keys, so unknown keys are ignored. For arrays, a maximum of 5
// without exact lets 3 elements through, the last two fields then reading as absent, and refuses
// 6; an exact 4 refuses 3.
Status check_record_shape(const json::value& v, const Place& place, std::size_t max_elements, bool exact) {
    if (v.is_object()) return {};
    if (!v.is_array()) return place.mismatch("expected an object or an array, found " + describe(v));
    const std::size_t n = v.get_array().size();
    if (exact ? n == max_elements : n <= max_elements) return {};
    return feed_text::record_size_mismatch(place, max_elements, exact, n);
}

// The array form needs all four positions, with null for an unknown value: ["A1", null, null,
// null] is an order, ["A1"] is not. Fields are read in this fixed order, so with several
// mismatches the one reported doesn't depend on the order of keys in the text.
Result<Order> board_order(const json::value& v, const Place& place) {
    if (Status shape = check_record_shape(v, place, 4, true); !shape) return std::move(shape).error();
    RecordReader r(v, place);
    Order order;
    order.id = r.required_string(0, "id");
    order.plate = r.string(1, "plate");
    order.state = OrderState::parse(r.string(2, "state"));
    order.until_finished_s = r.number(3, "until_finished_s");
    if (r.error()) return *r.error();
    return order;
}

// Unlike in board_order, each field may be missing, the id included, which then becomes an empty
// string; even [] gives an order.
Result<Order> interim_order(const json::value& v, const Place& place) {
    if (Status shape = check_record_shape(v, place, 5, false); !shape) return std::move(shape).error();
    RecordReader r(v, place);
    Order order;
    order.id = r.string(0, "id").value_or(std::string());
    order.plate = r.string(1, "vehicle_identification_number");
    order.number = r.string(2, "Number");
    order.state = OrderState::parse(r.string(3, "state"));
    order.until_finished_s = r.number(4, "until_finished_s");
    if (r.error()) return *r.error();
    return order;
}

// An absent plant, null, {}, [] and [null] all mean that the running state isn't known, which is
// no error. A plant of another type is reported as a field of the feed, before check_record_shape
// could report it as a bad record.
Result<std::optional<bool>> plant_running(const json::object& feed, const Place& feed_place) {
    const json::value* plant = feed.if_contains("plant");
    if (plant == nullptr || plant->is_null()) return std::optional<bool>();
    if (!plant->is_object() && !plant->is_array()) {
        return expected(feed_place, "plant", std::nullopt, "an object, an array or null", *plant);
    }
    const Place place{"plant", std::nullopt, "struct PlantFeed"};
    if (Status shape = check_record_shape(*plant, place, 1, false); !shape) return std::move(shape).error();
    RecordReader r(*plant, place);
    std::optional<bool> running = r.boolean(0, "running");
    if (r.error()) return *r.error();
    return running;
}

using OrderDecoder = Result<Order> (*)(const json::value&, const Place&);

Result<Feed> decode_layout(const json::object& feed, std::string_view key, std::string_view record,
                           std::string_view order_record, OrderDecoder decode_order) {
    const Place feed_place{{}, std::nullopt, record};
    // at throws for a missing key; decode_value has tested that the key exists.
    const json::value& list = feed.at(key);
    if (!list.is_array()) return expected(feed_place, key, std::nullopt, "an array", list);
    Feed result;
    const json::array& items = list.get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // One bad order fails the whole feed. The index in its Place says which.
        Result<Order> order = decode_order(items[i], Place{key, i, order_record});
        if (!order) return std::move(order).error();
        result.orders.push_back(std::move(*order));
    }
    // Read after the orders, so when both are wrong the order's error is the one returned.
    Result<std::optional<bool>> running = plant_running(feed, feed_place);
    if (!running) return std::move(running).error();
    result.plant_running = *running;
    return result;
}

Result<Feed> decode_value(const json::value& value) {
    if (const json::object* feed = value.if_object()) {
        // The key's presence alone decides. With both keys "queue" wins, and a "queue" of null
        // fails there as not being an array, with no fallback to "data".
        if (feed->contains("queue")) {
            Result<Feed> board = decode_layout(*feed, "queue", "struct BoardFeed", "struct BoardOrder", board_order);
            if (!board) return std::move(board).error().context("parsing board feed");
            return board;
        }
        if (feed->contains("data")) {
            Result<Feed> interim = decode_layout(*feed, "data", "struct InterimFeed", "struct InterimOrder",
                                                 interim_order);
            if (!interim) return std::move(interim).error().context("parsing interim feed");
            return interim;
        }
    }
    // Top-level values that aren't objects end here too.
    return Error("unrecognized manager feed shape (no 'queue' or 'data' key)");
}

}  // namespace

Result<Feed> decode_feed_dom(std::string_view data_text, std::size_t max_depth) {
    json::parse_options options;
    options.max_depth = max_depth;
    json::stream_parser parser({}, options);
    json::error_code ec;
    // write returns how many bytes it consumed, which on failure locates the error. Text that
    // merely stops early, such as {"queue":[, passes write and fails in finish, so the offset is
    // then the end of the text. release needs a finished parse and comes last.
    std::size_t offset = parser.write(data_text.data(), data_text.size(), ec);
    if (!ec) {
        parser.finish(ec);
        offset = data_text.size();
    }
    if (ec) return feed_text::json_error(ec, data_text, offset).context("SSE data is not valid JSON");
    return decode_value(parser.release());
}

}  // namespace velmora::reference
