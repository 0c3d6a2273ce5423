#include "core/feed.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "core/feed_text.hpp"
#include "core/json_deep.hpp"
#include "core/sse.hpp"
#include "core/utf8.hpp"

namespace velmora {

namespace json = boost::json;
using feed_text::Place;

namespace {

// basic_parser recurses once per level of nesting, so it is given only documents this
// shallow (every feed is); a deeper one, whose depth can only sit in values that are not
// read, goes to json_deep, which keeps its levels on the heap.
constexpr std::size_t recursive_max_depth = 64;

enum class Want : std::uint8_t { string, number, boolean };

// Which Order (or Feed) field a record's field fills.
enum class Role : std::uint8_t { id, plate, number, state, until_finished_s, running };

struct FieldRule {
    std::string_view key;
    Want want;
    Role role;
};

struct RecordRule {
    std::string_view record;
    std::span<const FieldRule> fields;
    bool exact_size;      // the array form has exactly as many elements as fields, else at most
    bool first_required;  // the first field must be given, null not counting
};

constexpr FieldRule board_fields[] = {
    {"id", Want::string, Role::id},
    {"plate", Want::string, Role::plate},
    {"state", Want::string, Role::state},
    {"until_finished_s", Want::number, Role::until_finished_s},
};
constexpr FieldRule interim_fields[] = {
    {"id", Want::string, Role::id},
    {"vehicle_identification_number", Want::string, Role::plate},
    {"Number", Want::string, Role::number},
    {"state", Want::string, Role::state},
    {"until_finished_s", Want::number, Role::until_finished_s},
};
constexpr FieldRule plant_fields[] = {{"running", Want::boolean, Role::running}};

constexpr RecordRule board_order{"struct BoardOrder", board_fields, true, true};
constexpr RecordRule interim_order{"struct InterimOrder", interim_fields, false, false};
constexpr RecordRule plant_record{"struct PlantFeed", plant_fields, false, false};
constexpr std::size_t max_fields = 5;

struct Layout {
    std::string_view key;
    std::string_view context;
    std::string_view feed_record;
    const RecordRule* order;
};

constexpr std::array<Layout, 2> layouts = {{
    {"queue", "parsing board feed", "struct BoardFeed", &board_order},
    {"data", "parsing interim feed", "struct InterimFeed", &interim_order},
}};
constexpr std::uint8_t board = 0;
constexpr std::uint8_t interim = 1;

std::string_view expected_text(Want want) {
    switch (want) {
    case Want::string: return "a string";
    case Want::number: return "a number";
    case Want::boolean: return "a boolean";
    }
    return "a value";
}

// One scalar as the parser hands it over; a number keeps its text, which is converted here.
struct Scalar {
    enum class Kind : std::uint8_t { null, boolean, int64, uint64, real, string };
    explicit Scalar(Kind k) : kind(k) {}

    Kind kind;
    bool boolean = false;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double parsed = 0;      // the parser's own conversion of a real, used only out of range
    std::string_view text;  // a string's content or a real's text

    bool is_number() const { return kind == Kind::int64 || kind == Kind::uint64 || kind == Kind::real; }

    // Correctly rounded: the parser's own conversion is not for 17 or more significant digits.
    double number() const {
        if (kind == Kind::int64) return static_cast<double>(int64);
        if (kind == Kind::uint64) return static_cast<double>(uint64);
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Too large or too small for a double: the parser gives infinity or zero, as wanted.
        if (ec != std::errc() || end != text.data() + text.size()) return parsed;
        return value;
    }

    std::string describe() const {
        switch (kind) {
        case Kind::null: return feed_text::found_null();
        case Kind::boolean: return feed_text::found_boolean(boolean);
        case Kind::int64: return feed_text::found_number(int64);
        case Kind::uint64: return feed_text::found_number(uint64);
        case Kind::real: return feed_text::found_number(number());
        case Kind::string: return feed_text::found_string(text);
        }
        return "an unknown value";
    }
};

// One field's value as read so far; a repeated key replaces it.
struct Slot {
    enum class Has : std::uint8_t { absent, null, value, wrong };
    Has has = Has::absent;
    std::string text;
    double number = 0;
    bool boolean = false;
    std::string found;  // what stood there instead, for a wrong value
};

// The orders of one layout's list; a repeated key starts it afresh.
struct ListState {
    bool present = false;
    std::vector<Order> orders;
    std::optional<Error> error;  // the first mismatch: the orders after it are not read

    void restart() {
        present = true;
        orders.clear();
        error.reset();
    }
};

struct PlantState {
    std::optional<bool> running;
    std::optional<std::string> wrong_type;  // "plant" was neither an object, an array nor null
    std::optional<Error> error;             // a mismatch inside the plant record
};

// What the next value is read as.
struct Target {
    enum class Kind : std::uint8_t { ignore, document, list, order, plant, field };
    Kind kind = Kind::ignore;
    std::uint8_t index = 0;  // the layout of a list, the field of a record
};

enum class Frame : std::uint8_t { feed, list, record, counted };

// One open object or array that is read (ignored ones are only counted in skip_).
struct Level {
    Frame frame = Frame::feed;
    bool array = false;
    std::size_t count = 0;  // elements so far, for arrays
    Target after_key;       // objects: what the value after the last key is read as
    std::uint8_t layout = 0;
    std::uint8_t field = 0;  // counted: the field whose wrong value this array is
    std::size_t order_index = 0;

    static Level open(Frame frame, bool array, std::uint8_t layout = 0, std::uint8_t field = 0,
                      std::size_t order_index = 0) {
        Level level;
        level.frame = frame;
        level.array = array;
        level.layout = layout;
        level.field = field;
        level.order_index = order_index;
        return level;
    }
};

// The document's events, straight into the orders of both layouts (which one counts is
// known only when the top-level object has ended: "queue" may come after "data"). Known
// records sit at most four levels deep, so the open levels fit a fixed array; inside an
// ignored value only the nesting is counted.
class FeedHandler {
public:
    static constexpr std::size_t max_object_size = BOOST_JSON_MAX_STRUCTURED_SIZE;
    static constexpr std::size_t max_array_size = BOOST_JSON_MAX_STRUCTURED_SIZE;
    static constexpr std::size_t max_key_size = BOOST_JSON_MAX_STRING_SIZE;
    static constexpr std::size_t max_string_size = BOOST_JSON_MAX_STRING_SIZE;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        begin_container(false);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        begin_container(true);
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        end_container();
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        end_container();
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (skip_ == 0) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (skip_ > 0) return true;
        if (key_.empty()) {
            on_whole_key({s.data(), s.size()});
        } else {
            key_.append(s.data(), s.size());
            on_whole_key(key_);
            key_.clear();
        }
        return true;
    }

    // A string or a number that the parser hands over in pieces; only a read one is kept.
    bool append_part(json::string_view s) {
        if (skip_ > 0) return true;
        part_target();
        if (pending_.kind != Target::Kind::ignore) part_.append(s.data(), s.size());
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return append_part(s); }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (skip_ > 0) return true;
        Scalar v(Scalar::Kind::string);
        v.text = whole_part({s.data(), s.size()});
        put(finish_part(), v);
        part_.clear();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) { return append_part(s); }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        if (skip_ > 0) return true;
        Scalar v(Scalar::Kind::int64);
        v.int64 = i;
        number_done(v);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        if (skip_ > 0) return true;
        Scalar v(Scalar::Kind::uint64);
        v.uint64 = u;
        number_done(v);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        if (skip_ > 0) return true;
        Scalar v(Scalar::Kind::real);
        v.parsed = d;
        v.text = whole_part({s.data(), s.size()});
        number_done(v);
        return true;
    }

    bool on_bool(bool b, json::error_code&) {
        if (skip_ > 0) return true;
        Scalar v(Scalar::Kind::boolean);
        v.boolean = b;
        put(next_target(), v);
        return true;
    }
    bool on_null(json::error_code&) {
        if (skip_ > 0) return true;
        put(next_target(), Scalar(Scalar::Kind::null));
        return true;
    }

    // The feed, once the whole document has been read without a JSON error.
    Result<Feed> finish() && {
        const ListState* chosen = nullptr;
        const Layout* layout = nullptr;
        for (std::size_t i = 0; i < layouts.size() && top_is_object_; ++i) {
            if (lists_[i].present) {
                chosen = &lists_[i];
                layout = &layouts[i];
                break;
            }
        }
        if (chosen == nullptr) return Error("unrecognized manager feed shape (no 'queue' or 'data' key)");
        const std::string context(layout->context);
        if (chosen->error) return Error(*chosen->error).context(context);
        if (plant_.wrong_type) {
            const Place feed_place{{}, std::nullopt, layout->feed_record};
            return feed_place
                .mismatch(
                    feed_text::field_mismatch("plant", std::nullopt, "an object, an array or null", *plant_.wrong_type))
                .context(context);
        }
        if (plant_.error) return Error(*plant_.error).context(context);
        return Feed{std::move(lists_[layout == &layouts[board] ? board : interim].orders), plant_.running};
    }

private:
    Level& top() { return levels_[depth_ - 1]; }

    void push(Level level) { levels_[depth_++] = level; }

    // Which place the value that starts now fills; counts it in an enclosing array.
    Target next_target() {
        if (depth_ == 0) return {Target::Kind::document};
        Level& level = top();
        if (!level.array) return level.after_key;
        const std::size_t i = level.count++;
        switch (level.frame) {
        case Frame::list:
            if (lists_[level.layout].error) return {};
            return {Target::Kind::order, level.layout};
        case Frame::record:
            if (i < rule_->fields.size()) return {Target::Kind::field, static_cast<std::uint8_t>(i)};
            return {};
        case Frame::feed:
        case Frame::counted: return {};
        }
        return {};
    }

    void on_whole_key(std::string_view key) {
        Level& level = top();
        level.after_key = {};
        if (level.frame == Frame::feed) {
            if (key == layouts[board].key) level.after_key = {Target::Kind::list, board};
            if (key == layouts[interim].key) level.after_key = {Target::Kind::list, interim};
            if (key == "plant") level.after_key = {Target::Kind::plant};
        } else if (level.frame == Frame::record) {
            for (std::size_t i = 0; i < rule_->fields.size(); ++i) {
                if (rule_->fields[i].key == key) level.after_key = {Target::Kind::field, static_cast<std::uint8_t>(i)};
            }
        }
    }

    // A string or number may come in parts; its place is taken at the first.
    void part_target() {
        if (in_part_) return;
        pending_ = next_target();
        in_part_ = true;
    }
    Target finish_part() {
        const Target target = in_part_ ? pending_ : next_target();
        in_part_ = false;
        return target;
    }
    std::string_view whole_part(std::string_view last) {
        if (!in_part_) return last;
        part_.append(last);
        return part_;
    }
    void number_done(Scalar& v) {
        const Target target = finish_part();
        put(target, v);
        part_.clear();
    }

    Error list_mismatch(std::uint8_t layout, const std::string& found) const {
        const Place feed_place{{}, std::nullopt, layouts[layout].feed_record};
        return feed_place.mismatch(feed_text::field_mismatch(layouts[layout].key, std::nullopt, "an array", found));
    }

    Place order_place(std::uint8_t layout, std::size_t index) const {
        return Place{layouts[layout].key, index, layouts[layout].order->record};
    }

    void put(Target target, const Scalar& v) {
        switch (target.kind) {
        case Target::Kind::ignore:
        case Target::Kind::document: return;  // a top level that is not an object is no feed
        case Target::Kind::list:
            lists_[target.index].restart();
            lists_[target.index].error = list_mismatch(target.index, v.describe());
            return;
        case Target::Kind::order: {
            const Level& list = top();
            lists_[target.index].error = order_place(target.index, list.count - 1)
                                             .mismatch("expected an object or an array, found " + v.describe());
            return;
        }
        case Target::Kind::plant:
            plant_ = {};
            if (v.kind != Scalar::Kind::null) plant_.wrong_type = v.describe();
            return;
        case Target::Kind::field: put_field(target.index, v); return;
        }
    }

    void put_field(std::size_t field, const Scalar& v) {
        Slot& slot = slots_[field];
        const Want want = rule_->fields[field].want;
        if (v.kind == Scalar::Kind::null) {
            slot.has = Slot::Has::null;
        } else if (want == Want::string && v.kind == Scalar::Kind::string) {
            slot.has = Slot::Has::value;
            slot.text.assign(v.text);
        } else if (want == Want::number && v.is_number()) {
            slot.has = Slot::Has::value;
            slot.number = v.number();
        } else if (want == Want::boolean && v.kind == Scalar::Kind::boolean) {
            slot.has = Slot::Has::value;
            slot.boolean = v.boolean;
        } else {
            wrong(field, v.describe());
        }
    }

    void wrong(std::size_t field, std::string found) {
        slots_[field].has = Slot::Has::wrong;
        slots_[field].found = std::move(found);
    }

    void begin_record(const RecordRule& rule, bool array, std::uint8_t layout, std::size_t order_index) {
        rule_ = &rule;
        for (std::size_t i = 0; i < rule.fields.size(); ++i) slots_[i].has = Slot::Has::absent;
        push(Level::open(Frame::record, array, layout, 0, order_index));
    }

    void begin_container(bool array) {
        if (skip_ > 0) {
            ++skip_;
            return;
        }
        const Target target = next_target();
        switch (target.kind) {
        case Target::Kind::document:
            if (array) {
                skip_ = 1;
            } else {
                top_is_object_ = true;
                push(Level::open(Frame::feed, false));
            }
            return;
        case Target::Kind::list:
            lists_[target.index].restart();
            if (array) {
                push(Level::open(Frame::list, true, target.index));
            } else {
                lists_[target.index].error = list_mismatch(target.index, feed_text::found_object());
                skip_ = 1;
            }
            return;
        case Target::Kind::order:
            begin_record(*layouts[target.index].order, array, target.index, top().count - 1);
            return;
        case Target::Kind::plant:
            plant_ = {};
            begin_record(plant_record, array, 0, 0);
            return;
        case Target::Kind::field:
            if (array) {
                push(Level::open(Frame::counted, true, 0, target.index));
            } else {
                wrong(target.index, feed_text::found_object());
                skip_ = 1;
            }
            return;
        case Target::Kind::ignore: skip_ = 1; return;
        }
    }

    void end_container() {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        const Level level = top();
        --depth_;
        if (level.frame == Frame::counted) {
            wrong(level.field, feed_text::found_array(level.count));
        } else if (level.frame == Frame::record) {
            if (rule_ == &plant_record) {
                finish_plant(level);
            } else {
                finish_order(level);
            }
        }
    }

    // The first mismatch of a record, in the order of its fields, as a record is read.
    std::optional<Error> record_mismatch(const Level& level, const Place& place) const {
        const std::size_t n = rule_->fields.size();
        if (level.array && (rule_->exact_size ? level.count != n : level.count > n)) {
            return feed_text::record_size_mismatch(place, n, rule_->exact_size, level.count);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Slot& slot = slots_[i];
            const FieldRule& field = rule_->fields[i];
            const std::optional<std::size_t> element = level.array ? std::optional(i) : std::nullopt;
            const bool required = i == 0 && rule_->first_required;
            if (required && slot.has == Slot::Has::absent) {
                return place.mismatch("missing field \"" + std::string(field.key) + "\"");
            }
            if (slot.has == Slot::Has::wrong || (required && slot.has == Slot::Has::null)) {
                const std::string found = slot.has == Slot::Has::null ? feed_text::found_null() : slot.found;
                return place.mismatch(feed_text::field_mismatch(field.key, element, expected_text(field.want), found));
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> take_text(std::size_t i) {
        if (slots_[i].has != Slot::Has::value) return std::nullopt;
        return std::move(slots_[i].text);
    }

    void finish_order(const Level& level) {
        ListState& list = lists_[level.layout];
        if (std::optional<Error> error = record_mismatch(level, order_place(level.layout, level.order_index))) {
            list.error = std::move(error);
            return;
        }
        Order order;
        for (std::size_t i = 0; i < rule_->fields.size(); ++i) {
            switch (rule_->fields[i].role) {
            case Role::id: order.id = take_text(i).value_or(std::string()); break;
            case Role::plate: order.plate = take_text(i); break;
            case Role::number: order.number = take_text(i); break;
            case Role::state: order.state = OrderState::parse(take_text(i)); break;
            case Role::until_finished_s:
                if (slots_[i].has == Slot::Has::value) order.until_finished_s = slots_[i].number;
                break;
            case Role::running: break;
            }
        }
        list.orders.push_back(std::move(order));
    }

    void finish_plant(const Level& level) {
        const Place place{"plant", std::nullopt, plant_record.record};
        plant_.error = record_mismatch(level, place);
        if (!plant_.error && slots_[0].has == Slot::Has::value) plant_.running = slots_[0].boolean;
    }

    std::array<Level, 4> levels_{};
    std::size_t depth_ = 0;
    std::size_t skip_ = 0;  // levels open inside an ignored value
    bool top_is_object_ = false;

    std::string key_;   // a key that came in parts
    std::string part_;  // a string or number that came in parts, when it is read
    bool in_part_ = false;
    Target pending_;

    const RecordRule* rule_ = &board_order;  // the record being read
    std::array<Slot, max_fields> slots_;
    std::array<ListState, 2> lists_;
    PlantState plant_;
};

Result<Feed> conclude(json_deep::Outcome outcome, std::string_view text, FeedHandler&& handler) {
    if (!outcome.ec && outcome.offset < text.size()) outcome.ec = json::error::extra_data;
    if (outcome.ec)
        return feed_text::json_error(outcome.ec, text, outcome.offset).context("SSE data is not valid JSON");
    return std::move(handler).finish();
}

}  // namespace

Result<Feed> decode_feed(std::string_view data_text) {
    json::parse_options options;
    options.max_depth = recursive_max_depth;
    json::basic_parser<FeedHandler> parser(options);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, data_text.data(), data_text.size(), ec);
    if (ec == json::error::too_deep) {
        FeedHandler deep;
        const json_deep::Outcome outcome = json_deep::read(data_text, deep);
        return conclude(outcome, data_text, std::move(deep));
    }
    return conclude({ec, used}, data_text, std::move(parser.handler()));
}

Result<std::optional<Feed>> feed_from_data(std::string_view data_text) {
    if (utf8::trim_white_space(data_text).empty()) return std::optional<Feed>();
    Result<Feed> feed = decode_feed(data_text);
    if (!feed) return std::move(feed).error();
    return std::optional<Feed>(std::move(*feed));
}

Result<std::optional<Feed>> parse_sse_event(std::string_view event) {
    std::string joined;
    auto data = event_data(event, joined);
    if (!data) return std::move(data).error();
    if (!*data) return std::optional<Feed>();
    return feed_from_data(**data);
}

}  // namespace velmora
