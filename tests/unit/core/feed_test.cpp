/*
 * Checks the decoding of manager feed events and a JSON reader for deeply nested text, with tables
 * of cases and with random documents. Most tables go through decode(), which also compares the
 * result with a tree-building reference by way of outcome_text; very deep documents call
 * decode_feed alone. DocumentMaker writes feed-like text and damaged() breaks part of it. That
 * text drives two comparisons: whole feeds against the reference, and single parse events, logged
 * by EventLog, against the Boost parser. The random generators have fixed seeds, so a failure can
 * be repeated.
 */
#include "core/feed.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conformance_data.hpp"
#include "core/cue.hpp"
#include "core/json_deep.hpp"
#include "feed_reference.hpp"

namespace velmora {
namespace {

// Deep enough for every document of these tests, which the reference builds as a tree.
constexpr std::size_t reference_depth = 2000;

// Turns a feed or its error into one string, so that two outcomes can be compared and printed in
// one step. The {:?} format quotes and escapes text, which keeps each order on one line even if a
// field contains a line break. An absent plate or number prints as "-", just as that text itself
// would; the tables therefore gain from comparing the Feed too.
std::string outcome_text(const Result<Feed>& feed) {
    if (!feed.ok()) return "error: " + feed.error().full_text();
    std::string text = fmt::format("plant {}\n",
                                   feed->plant_running ? (*feed->plant_running ? "running" : "stopped") : "unknown");
    for (const Order& o : feed->orders) {
        text += fmt::format("id {:?} plate {:?} number {:?} state {} until {}\n", o.id, o.plate.value_or("-"),
                            o.number.value_or("-"), static_cast<int>(o.state),
                            o.until_finished_s ? fmt::format("{}", *o.until_finished_s) : "-");
    }
    return text;
}

// The streaming decoder, checked against the tree-building reference on the same text.
Result<Feed> decode(const std::string& json_text) {
    Result<Feed> feed = decode_feed(json_text);
    // EXPECT lets the function go on and return the feed for the caller's own checks. ASSERT would
    // not compile here, as it needs a function that returns void.
    EXPECT_EQ(outcome_text(feed), outcome_text(reference::decode_feed_dom(json_text, reference_depth)))
        << "the reference decodes " << json_text << " differently";
    return feed;
}

// Lets a case write {} for an absent plate, number or time. The arguments follow the order of the
// members of Order, which the aggregate initialization relies on.
Order order(std::string id, std::optional<std::string> plate, std::optional<std::string> number, OrderState state,
            std::optional<double> until_finished_s) {
    return Order{std::move(id), std::move(plate), std::move(number), state, until_finished_s};
}

struct DecodeCase {
    const char* name;
    std::string json;
    // The orders come first, then plant_running, where {} stands for unknown and differs from
    // false.
    Feed expected;
};

TEST(DecodeFeed, DecodesBothLayouts) {
    // An order may be an object or an array. A board array is id, plate, state and time, so ["a",
    // "P 1", "delete", -12] becomes order a with plate "P 1", state Deleted and -12 seconds. An
    // interim array has the number in third place and may stop early: [] gives an order with an
    // empty id. A state that is null, absent or not spelled exactly as expected becomes Other.
    const DecodeCase cases[] = {
        {"board orders keep their order",
         R"({"queue": [{"id": "a", "plate": "1AB", "state": "production", "until_finished_s": 300},
                       {"id": "b", "plate": null, "state": "ready", "until_finished_s": 90.5}]})",
         {{order("a", "1AB", {}, OrderState::Production, 300.0), order("b", {}, {}, OrderState::Ready, 90.5)}, {}}},
        {"queue wins over data",
         R"({"data": [{"id": "x"}], "queue": [{"id": "q"}]})",
         {{order("q", {}, {}, OrderState::Other, {})}, {}}},
        {"empty queue", R"({"queue": []})", {{}, {}}},
        {"board array form",
         R"({"queue": [["a", "P 1", "delete", -12], ["b", null, null, null]]})",
         {{order("a", "P 1", {}, OrderState::Deleted, -12.0), order("b", {}, {}, OrderState::Other, {})}, {}}},
        {"strings are not trimmed, state is exact",
         R"({"queue": [{"id": " 42 ", "plate": "  AB ", "state": "Ready"}]})",
         {{order(" 42 ", "  AB ", {}, OrderState::Other, {})}, {}}},
        {"any JSON number",
         R"({"queue": [{"id": "a", "until_finished_s": 18446744073709551615},
                                          {"id": "b", "until_finished_s": -9223372036854775808},
                                          {"id": "c", "until_finished_s": 1.5e2}]})",
         {{order("a", {}, {}, OrderState::Other, 18446744073709551615.0),
           order("b", {}, {}, OrderState::Other, -9223372036854775808.0), order("c", {}, {}, OrderState::Other, 150.0)},
          {}}},
        {"unknown keys ignored at every level",
         R"({"version": 3, "queue": [{"id": "a", "extra": [1], "Plate": 5}], "plant": {"running": true, "x": 1}})",
         {{order("a", {}, {}, OrderState::Other, {})}, true}},
        {"interim order in full",
         R"({"data": [{"id": "7", "vehicle_identification_number": "2CD", "Number": "N1", "state": "ready",
                       "until_finished_s": 60}]})",
         {{order("7", "2CD", "N1", OrderState::Ready, 60.0)}, {}}},
        {"interim without id or plate, lower-case number ignored",
         R"({"data": [{"Number": "77", "number": 5}, {"id": null}]})",
         {{order("", {}, "77", OrderState::Other, {}), order("", {}, {}, OrderState::Other, {})}, {}}},
        {"interim array forms, trailing values missing",
         R"({"data": [[], ["i", "V"], ["i", null, "N", "production", 5]]})",
         {{order("", {}, {}, OrderState::Other, {}), order("i", "V", {}, OrderState::Other, {}),
           order("i", {}, "N", OrderState::Production, 5.0)},
          {}}},
        {"plant absent", R"({"queue": []})", {{}, {}}},
        {"plant null", R"({"queue": [], "plant": null})", {{}, {}}},
        {"plant empty", R"({"queue": [], "plant": {}})", {{}, {}}},
        {"plant running null", R"({"queue": [], "plant": {"running": null}})", {{}, {}}},
        {"plant stopped", R"({"queue": [], "plant": {"running": false}})", {{}, false}},
        {"plant array form", R"({"data": [], "plant": [true]})", {{}, true}},
        {"plant empty array form", R"({"data": [], "plant": []})", {{}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Feed> feed = decode(c.json);
        // ASSERT leaves the whole test and not just this round, because *feed below needs a value.
        ASSERT_TRUE(feed.ok()) << feed.error().full_text();
        EXPECT_EQ(*feed, c.expected);
    }
}

struct ErrorCase {
    std::string json;
    std::string expected;
};

TEST(DecodeFeed, MismatchNamesRecordFieldAndOrder) {
    // The text leads from the outside in: the layout, the path to the record, the record, then the
    // field. Indices count from 0, so a bad id in the third order is reported at queue[2]. Array
    // forms also name the element, as in field "plate" (element 1). The length rules differ: a
    // board order has exactly 4 elements, an interim order at most 5 and the plant at most 1.
    const ErrorCase cases[] = {
        {R"({"queue": null})", R"(parsing board feed: struct BoardFeed: field "queue": expected an array, found null)"},
        {R"({"queue": {"id": "a"}, "data": []})",
         R"(parsing board feed: struct BoardFeed: field "queue": expected an array, found an object)"},
        {R"({"data": "x"})",
         R"(parsing interim feed: struct InterimFeed: field "data": expected an array, found the string "x")"},
        {R"({"queue": [{"id": "a"}, {"id": "b"}, {"id": 17}]})",
         R"(parsing board feed: queue[2]: struct BoardOrder: field "id": expected a string, found the number 17)"},
        {R"({"queue": [{"plate": "x"}]})", R"(parsing board feed: queue[0]: struct BoardOrder: missing field "id")"},
        {R"({"queue": [{"id": null}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "id": expected a string, found null)"},
        {R"({"queue": [{"id": "a", "until_finished_s": "300"}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "until_finished_s": expected a number, )"
         R"(found the string "300")"},
        {R"({"queue": [{"id": "a", "plate": 12.5}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "plate": expected a string, found the number 12.5)"},
        {R"({"queue": [{"id": "a", "state": false}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "state": expected a string, )"
         R"(found the boolean false)"},
        {R"({"queue": [["a", null, null]]})",
         R"(parsing board feed: queue[0]: struct BoardOrder with 4 elements: found an array of 3 elements)"},
        {R"({"queue": [["a", null, null, null, null]]})",
         R"(parsing board feed: queue[0]: struct BoardOrder with 4 elements: found an array of 5 elements)"},
        {R"({"queue": [["a", 1, null, null]]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "plate" (element 1): expected a string, )"
         R"(found the number 1)"},
        {R"({"queue": ["a"]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: expected an object or an array, found the string "a")"},
        {R"({"data": [{}, [1, 2, 3, 4, 5, 6]]})",
         R"(parsing interim feed: data[1]: struct InterimOrder with at most 5 elements: found an array of 6 elements)"},
        {R"({"data": [{"Number": 5}]})",
         R"(parsing interim feed: data[0]: struct InterimOrder: field "Number": expected a string, )"
         R"(found the number 5)"},
        {R"({"data": [null]})",
         R"(parsing interim feed: data[0]: struct InterimOrder: expected an object or an array, found null)"},
        {R"({"queue": [], "plant": "yes"})",
         R"(parsing board feed: struct BoardFeed: field "plant": expected an object, an array or null, )"
         R"(found the string "yes")"},
        {R"({"data": [], "plant": {"running": "yes"}})",
         R"(parsing interim feed: plant: struct PlantFeed: field "running": expected a boolean, )"
         R"(found the string "yes")"},
        {R"({"queue": [], "plant": [true, false]})",
         R"(parsing board feed: plant: struct PlantFeed with at most 1 element: found an array of 2 elements)"},
        {R"({"queue": [{"id": "a", "plate": ["x"]}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "plate": expected a string, )"
         R"(found an array of 1 element)"},
        // A long value is shortened so that the log line stays readable.
        {R"({"queue": [{"id": "a", "until_finished_s": "0123456789012345678901234567890123456789XYZ"}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "until_finished_s": expected a number, )"
         R"(found the string "0123456789012345678901234567890123456789...")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Result<Feed> feed = decode(c.json);
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), c.expected);
    }
}

TEST(DecodeFeed, FirstMismatchFailsTheWholeEvent) {
    // Order b has two wrong fields and order a has none. The error names only plate, and the good
    // order does not rescue the event.
    const Result<Feed> feed = decode(R"({"queue": [{"id": "a"}, {"id": "b", "plate": 1, "state": 2}]})");
    ASSERT_FALSE(feed.ok());
    EXPECT_EQ(feed.error().chain().front(), "parsing board feed");
    EXPECT_NE(feed.error().full_text().find(R"(queue[1]: struct BoardOrder: field "plate")"), std::string::npos);
}

TEST(DecodeFeed, UnrecognizedShapes) {
    // Each text is valid JSON, but none is an object with a lower-case queue or data key at the
    // top level. The message stands alone, without a "parsing ..." context, since no layout was
    // chosen.
    for (const char* json :
         {"[]", "{}", R"("queue")", "17", "null", "true", R"({"Queue": [], "DATA": []})", R"([{"queue": []}])"}) {
        SCOPED_TRACE(json);
        const Result<Feed> feed = decode(json);
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), "unrecognized manager feed shape (no 'queue' or 'data' key)");
    }
}

TEST(FeedFromData, BlankDataIsNoFeedAndTheRestIsDecoded) {
    struct Case {
        const char* name;
        std::string data;
        std::string expected;  // outcome_text of the feed, "none", or the error
    };
    // Blank data is a success without a feed, which differs both from an error and from a feed
    // with no orders. The white space that counts as blank is wider than that of JSON: U+00A0
    // alone gives "none", but in front of an object it is a syntax error at column 1.
    const Case cases[] = {
        {"nothing", "", "none"},
        {"ASCII white space", " \t\n\r\v\f", "none"},
        {"Unicode white space", "\u00a0\u3000\u2028 ", "none"},
        {"a feed with white space around it", " {\"queue\": []}\n", "plant unknown\n"},
        {"a non-breaking space before JSON is not JSON white space", "\u00a0{\"queue\": []}",
         "error: SSE data is not valid JSON: syntax error at line 1, column 1"},
        {"anything else is decoded", "x", "error: SSE data is not valid JSON: syntax error at line 1, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto feed = feed_from_data(c.data);
        // The Result has to be tested before the optional inside it, because reading the value of
        // a failed Result panics. In **feed the first star opens the Result and the second the
        // optional.
        const std::string outcome = !feed.ok()           ? "error: " + feed.error().full_text()
                                    : !feed->has_value() ? std::string("none")
                                                         : outcome_text(Result<Feed>(**feed));
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST(DecodeFeed, RepeatedKeysKeepTheLastValue) {
    // A mismatch counts only if its value is still the last one for that key. With "queue" given
    // twice, the number 1 as id in the first is forgotten and order b of the second is the result.
    // So a decoder that reads the text once may not fail at the first mismatch; it has to hold the
    // error until the enclosing object ends. A later queue makes a bad data irrelevant in the same
    // way.
    const DecodeCase cases[] = {
        {"a failed queue replaced by a good one",
         R"({"queue": [{"id": 1}], "queue": [{"id": "b"}]})",
         {{order("b", {}, {}, OrderState::Other, {})}, {}}},
        {"a good queue replaced by an empty one", R"({"queue": [{"id": "a"}], "plant": {}, "queue": []})", {{}, {}}},
        {"queue found after data, whatever came first",
         R"({"data": [{"id": 5}], "x": 1, "queue": [["q", null, null, 1]]})",
         {{order("q", {}, {}, OrderState::Other, 1.0)}, {}}},
        {"data repeated",
         R"({"data": null, "data": [{"Number": "n"}]})",
         {{order("", {}, "n", OrderState::Other, {})}, {}}},
        {"plant repeated",
         R"({"plant": "bad", "queue": [], "plant": {"running": false, "running": true}})",
         {{}, true}},
        {"plant back to null", R"({"queue": [], "plant": {"running": false}, "plant": null})", {{}, {}}},
        {"order fields repeated",
         R"({"queue": [{"id": 3, "plate": 4, "id": "a", "plate": null, "state": "ready"}]})",
         {{order("a", {}, {}, OrderState::Ready, {})}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Feed> feed = decode(c.json);
        ASSERT_TRUE(feed.ok()) << feed.error().full_text();
        EXPECT_EQ(*feed, c.expected);
    }
}

TEST(DecodeFeed, MismatchesAreReportedInFieldOrderNotTextOrder) {
    // The fields of a record are judged in a fixed order, whatever the text does: queue or data
    // before plant, and id before plate before until_finished_s. With until_finished_s, plate and
    // id written in that order and the first two wrong, plate is reported. An absent id also comes
    // before a wrong time. The length of an array is judged before its elements, so [1, 2, 3] is
    // reported for its 3 elements and not for the number 1. Orders themselves are judged as they
    // stand in the list.
    const ErrorCase cases[] = {
        {R"({"plant": 5, "queue": [{"id": 1}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "id": expected a string, found the number 1)"},
        {R"({"plant": 5, "data": []})",
         R"(parsing interim feed: struct InterimFeed: field "plant": expected an object, an array or null, )"
         R"(found the number 5)"},
        {R"({"queue": [{"until_finished_s": "x", "plate": 1, "id": "a"}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "plate": expected a string, found the number 1)"},
        {R"({"queue": [{"until_finished_s": "x", "plate": "p"}]})",
         R"(parsing board feed: queue[0]: struct BoardOrder: missing field "id")"},
        {R"({"queue": [[1, 2, 3]]})",
         R"(parsing board feed: queue[0]: struct BoardOrder with 4 elements: found an array of 3 elements)"},
        {R"({"queue": [{"id": "a"}, 7, {"id": 1}]})",
         R"(parsing board feed: queue[1]: struct BoardOrder: expected an object or an array, found the number 7)"},
        {R"({"data": [{"id": {"a": [1, 2]}}]})",
         R"(parsing interim feed: data[0]: struct InterimOrder: field "id": expected a string, found an object)"},
        {R"({"data": [{"state": [[1, 2], {}, 3]}]})",
         R"(parsing interim feed: data[0]: struct InterimOrder: field "state": expected a string, )"
         R"(found an array of 3 elements)"},
        {R"({"queue": [], "plant": {"running": 1.25}})",
         R"(parsing board feed: plant: struct PlantFeed: field "running": expected a boolean, found the number 1.25)"},
        {R"({"queue": [], "plant": [[]]})",
         R"(parsing board feed: plant: struct PlantFeed: field "running" (element 0): expected a boolean, )"
         R"(found an array of 0 elements)"},
        {R"({"queue": [], "plant": {"running": "a\u00e9\n"}})",
         R"(parsing board feed: plant: struct PlantFeed: field "running": expected a boolean, )"
         R"(found the string "aé\n")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Result<Feed> feed = decode(c.json);
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), c.expected);
    }
}

TEST(DecodeFeed, JsonErrorsComeBeforeMismatches) {
    const ErrorCase cases[] = {
        {R"({"queue": [{"id": 1}], "x": tru})", "SSE data is not valid JSON: syntax error at line 1, column 29"},
        {R"({"queue": []} {})", "SSE data is not valid JSON: extra data at line 1, column 15"},
        {"{\"queue\": [],\n \"a\": \"\\x\"}", "SSE data is not valid JSON: syntax error at line 2, column 9"},
        {"", "SSE data is not valid JSON: incomplete JSON at line 1, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Result<Feed> feed = decode(c.json);
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), c.expected);
    }
}

// Puts inner into the given number of arrays: nested(2, "1") is [[1]], and without inner the
// innermost array is empty.
std::string nested(std::size_t levels, std::string_view inner = "") {
    std::string text(levels, '[');
    text += inner;
    text.append(levels, ']');
    return text;
}

TEST(DecodeFeed, IgnoredValuesNestToAnyDepth) {
    // A reader that calls itself once for each level would need 200000 stack frames here. Ignored
    // values must therefore be skipped without such recursion.
    const std::string deep = nested(200000, R"({"a": [1, "x", {"b": null}]})");
    const DecodeCase cases[] = {
        {"under an unknown top-level key",
         R"({"queue": [{"id": "a"}], "trace": )" + deep + "}",
         {{order("a", {}, {}, OrderState::Other, {})}, {}}},
        {"under an unknown key of an order",
         R"({"data": [{"extra": )" + deep + R"(, "id": "i"}]})",
         {{order("i", {}, {}, OrderState::Other, {})}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // decode_feed is called directly, since the reference stops at reference_depth, far below
        // the nesting of these documents.
        const Result<Feed> feed = decode_feed(c.json);
        ASSERT_TRUE(feed.ok()) << feed.error().full_text();
        EXPECT_EQ(*feed, c.expected);
    }
    // Only the outermost array of the deep value is counted, hence "1 element". Incomplete text is
    // reported one past its end: 300000 brackets give column 300001. In the last case 19
    // characters precede 100000 opening brackets, then come 1 and a comma, so the wrong closing
    // bracket is at column 100022.
    const ErrorCase errors[] = {
        {R"({"queue": [{"id": "a", "plate": )" + deep + "}]}",
         R"(parsing board feed: queue[0]: struct BoardOrder: field "plate": expected a string, )"
         R"(found an array of 1 element)"},
        {R"({"queue": )" + deep + "}",
         R"(parsing board feed: queue[0]: struct BoardOrder with 4 elements: found an array of 1 element)"},
        {R"({"data": [], "plant": [true, )" + deep + "]}",
         "parsing interim feed: plant: struct PlantFeed with at most 1 element: found an array of 2 elements"},
        {deep, "unrecognized manager feed shape (no 'queue' or 'data' key)"},
        {std::string(300000, '['), "SSE data is not valid JSON: incomplete JSON at line 1, column 300001"},
        {R"({"queue": [], "x": )" + nested(100000, "1,]") + "}",
         "SSE data is not valid JSON: syntax error at line 1, column 100022"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.expected);
        const Result<Feed> feed = decode_feed(c.json);
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), c.expected);
    }
}

// from_chars gives the double nearest to the text and does not depend on the locale. Its error
// code is not looked at and value would stay 0 for text out of range, so this is used only for
// numbers a double can hold.
double correctly_rounded(std::string_view text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

TEST(DecodeFeed, NumbersAreCorrectlyRounded) {
    // Just below 90 s: the vehicle behind has 1 minute to wait, not 2.
    const Result<Feed> feed = decode_feed(R"({"queue": [{"id": "a", "state": "production",
        "until_finished_s": 89.999999999999992}, {"id": "b", "plate": "1AB"}]})");
    ASSERT_TRUE(feed.ok()) << feed.error().full_text();
    // Near 90 neighbouring doubles are about 1.4e-14 apart. The text is 8e-15 below 90, slightly
    // past the midpoint, so it must round to the double below 90. A reader that is one step off
    // ends at exactly 90.
    EXPECT_EQ(feed->orders.at(0).until_finished_s, correctly_rounded("89.999999999999992"));
    const std::vector<CueRow> rows = build_cue(visible_queue(feed->orders));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].eta_min, 1u);

    std::mt19937_64 random(17);
    for (int i = 0; i < 2000; ++i) {
        // The sum lies between 1e18 and just under 1e19, so digits has exactly 19 digits and does
        // not start with 0. The substr calls below depend on that length, and JSON forbids a
        // leading zero in front of further digits.
        const std::string digits = fmt::format("{}", random() % 9000000000000000000ull + 1000000000000000000ull);
        // The whole part has 1 to 18 digits, the fraction the last 9, and the exponent runs from
        // -20 to 19. That is more digits than a double can hold in many cases, while the size
        // stays well within its range.
        const std::string text = fmt::format("{}{}.{}e{}", random() % 2 ? "-" : "", digits.substr(0, random() % 18 + 1),
                                             digits.substr(10), static_cast<int>(random() % 40) - 20);
        const Result<Feed> decoded = decode_feed(R"({"queue": [{"id": "a", "until_finished_s": )" + text + "}]}");
        ASSERT_TRUE(decoded.ok()) << text;
        EXPECT_EQ(decoded->orders.at(0).until_finished_s, correctly_rounded(text)) << text;
    }
    // Numbers at and beyond the limits are accepted: too large becomes infinity, too small becomes
    // zero. The last one is 2^64, one more than the largest unsigned 64-bit integer, so it has to
    // be read as a double.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, double>>{{"1e400", INFINITY},
                                                                                    {"-1e400", -INFINITY},
                                                                                    {"1e-400", 0.0},
                                                                                    {"0e51615", 0.0},
                                                                                    {"-0.0", -0.0},
                                                                                    {"18446744073709551616", 0x1p64}}) {
        const Result<Feed> decoded = decode_feed(R"({"queue": [["a", null, null, )" + text + "]]}");
        ASSERT_TRUE(decoded.ok()) << text;
        const double value = decoded->orders.at(0).until_finished_s.value();
        EXPECT_EQ(value, expected) << text;
        // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(value), std::signbit(expected)) << text;
    }
}

// Random feed-like documents: the right keys and the wrong ones, every JSON type in every
// place, array forms of every length, repeated keys, escapes and white space.
class DocumentMaker {
public:
    // The same seed gives the same series of documents. Each random choice draws from random_, so
    // one more draw anywhere changes the documents that follow.
    explicit DocumentMaker(std::uint64_t seed) : random_(seed) {}

    // The writers below only append to out_, so it is cleared first. One document in ten is an
    // arbitrary value; the others are objects in which the key decides what is written, so that
    // queue and data mostly hold lists of orders. The depth of 3 bounds the nesting.
    std::string document() {
        out_.clear();
        if (chance(10)) {
            value(3);
        } else {
            object(3, {"queue", "data", "plant", "Queue", "x"}, [&](std::string_view key, int depth) {
                if (key == "plant") return record(depth, {"running", "Running"});
                if (key == "queue" || key == "data") return list(depth);
                value(depth);
            });
        }
        return out_;
    }

private:
    bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
    // Gives 0 to n - 1, so n must not be 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    void space() {
        // The empty entry is there three times, so three draws in seven add nothing. The others
        // are white space that JSON allows between tokens.
        static constexpr std::string_view blanks[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
        out_ += blanks[below(std::size(blanks))];
    }
    void quoted(std::string_view text) {
        out_ += '"';
        for (char c : text) {
            if (chance(5)) {
                out_ += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    // Writes up to 5 members. Keys are drawn afresh each time, which is where repeated keys come
    // from, and keys must not be empty. The callback has to write exactly one value and gets depth
    // - 1; list and record pass their depth on unchanged.
    template <class Value>
    void object(int depth, std::vector<std::string_view> keys, Value member) {
        out_ += '{';
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out_ += ',';
            space();
            const std::string_view key = keys[below(keys.size())];
            quoted(key);
            space();
            out_ += ':';
            space();
            member(key, depth - 1);
            space();
        }
        out_ += '}';
    }

    // One time in ten something other than a list is written, to reach the type errors of queue
    // and data. The keys of board and interim orders are mixed, so each layout also meets keys of
    // the other.
    void list(int depth) {
        if (chance(10)) return value(depth);
        out_ += '[';
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out_ += ',';
            space();
            if (chance(90)) {
                record(depth, {"id", "plate", "state", "until_finished_s", "vehicle_identification_number", "Number",
                               "number", "extra"});
            } else {
                value(depth);
            }
        }
        out_ += ']';
    }

    void record(int depth, std::vector<std::string_view> keys) {
        if (chance(10)) return value(depth);
        if (chance(30)) {
            out_ += '[';
            // Up to 6 elements, which covers lengths on both sides of each limit: exactly 4 for a
            // board order, at most 5 for an interim one, at most 1 for the plant.
            const std::size_t n = below(7);
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0) out_ += ',';
                field_value(depth);
            }
            out_ += ']';
            return;
        }
        // The key is ignored, so a field often gets a value of the wrong type.
        object(depth, keys, [&](std::string_view, int d) { field_value(d); });
    }

    void field_value(int depth) {
        // Scalars are favoured because no field of an order accepts an array or an object; more
        // nesting would leave few documents that decode.
        if (chance(80)) return scalar();
        value(depth);
    }

    void scalar() {
        // "Ready" differs from a known state only in case. The last text has 43 characters, more
        // than the 40 that an error message shows before it cuts a string.
        static constexpr std::string_view texts[] = {"production", "ready",
                                                     "delete",     "Ready",
                                                     " 42 ",       "2ŽĎ 0071",
                                                     "",           "0123456789012345678901234567890123456789XYZ"};
        static constexpr std::string_view numbers[] = {
            "0",    "-0", "17", "-12", "90.5", "1.5e2", "-3E-2", "18446744073709551615", "-9223372036854775808",
            "1e20", "0.1"};
        // Null, booleans and numbers get one draw in five each, strings the remaining two.
        switch (below(5)) {
        case 0: out_ += "null"; break;
        case 1: out_ += chance(50) ? "true" : "false"; break;
        case 2: out_ += numbers[below(std::size(numbers))]; break;
        default: quoted(texts[below(std::size(texts))]); break;
        }
    }

    void value(int depth) {
        // This ends the recursion: at depth 0 only scalars are written, and each array or object
        // below passes on depth - 1.
        if (depth <= 0 || chance(60)) return scalar();
        if (chance(50)) {
            out_ += '[';
            const std::size_t n = below(4);
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0) out_ += ',';
                value(depth - 1);
            }
            out_ += ']';
            return;
        }
        object(depth, {"a", "id", "queue"}, [&](std::string_view, int d) { value(d); });
    }

    std::mt19937_64 random_;
    std::string out_;
};

// A byte changed, dropped or doubled here and there, so that the JSON reader fails too.
std::string damaged(std::string text, std::mt19937_64& random) {
    static constexpr std::string_view bytes = "{}[],:\"\\ 0-.eatn\x01\xff";
    const std::size_t edits = random() % 3 + 1;
    // Makes 1 to 3 edits. Erasing can use up a short text, and the modulo by its size would then
    // divide by zero, hence the check for empty. An edit may also leave valid JSON, such as one
    // more blank, so callers compare outcomes and do not expect an error.
    for (std::size_t i = 0; i < edits && !text.empty(); ++i) {
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
        case 0: text[at] = bytes[random() % bytes.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
        }
    }
    return text;
}

TEST(DecodeFeed, SameAsTheReferenceOnRandomDocuments) {
    DocumentMaker maker(20261221);
    std::mt19937_64 random(5);
    std::size_t decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = maker.document();
        // Every fourth document is damaged; the other three test the decoding itself.
        if (i % 4 == 3) text = damaged(std::move(text), random);
        const Result<Feed> feed = decode_feed(text);
        // Error texts are part of the outcome, so both decoders must also agree on which error
        // comes first and where it is.
        ASSERT_EQ(outcome_text(feed), outcome_text(reference::decode_feed_dom(text, reference_depth))) << text;
        decoded += feed.ok() ? 1 : 0;
    }
    // The documents reach both outcomes, not only errors.
    EXPECT_GT(decoded, 1000u);
}

// Every event of a parse, as text, to compare two readers.
struct EventLog {
    // basic_parser reads these four limits from its handler type. They are set to Boost's own
    // maximum, so they do not cut a document short.
    static constexpr std::size_t max_object_size = BOOST_JSON_MAX_STRUCTURED_SIZE;
    static constexpr std::size_t max_array_size = BOOST_JSON_MAX_STRUCTURED_SIZE;
    static constexpr std::size_t max_key_size = BOOST_JSON_MAX_STRING_SIZE;
    static constexpr std::size_t max_string_size = BOOST_JSON_MAX_STRING_SIZE;

    // The parser stops when a handler function returns false, so each event returns true through
    // this one.
    bool add(std::string_view what, std::string_view s = {}) {
        events += what;
        events += s;
        events += '\n';
        return true;
    }
    bool on_document_begin(boost::json::error_code&) { return add("begin"); }
    bool on_document_end(boost::json::error_code&) { return add("end"); }
    bool on_array_begin(boost::json::error_code&) { return add("["); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return add("]"); }
    bool on_object_begin(boost::json::error_code&) { return add("{"); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return add("}"); }
    // Parts and final pieces are logged under different marks. Two readers therefore agree only if
    // they also split strings in the same places.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return add("s+", s); }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) { return add("s ", s); }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return add("k+", s); }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { return add("k ", s); }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return add("n+", s); }
    // Logs the kind, the value and the source text. An integer that one reader takes for a double
    // shows up as a difference even if the values are equal.
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code&) {
        return add(fmt::format("i {} ", i), s);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code&) {
        return add(fmt::format("u {} ", u), s);
    }
    // fmt writes the shortest text that reads back as the same double, so two doubles that differ
    // in the last bit are logged differently.
    bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
        return add(fmt::format("d {} ", d), s);
    }
    bool on_bool(bool b, boost::json::error_code&) { return add(b ? "true" : "false"); }
    bool on_null(boost::json::error_code&) { return add("null"); }
    // The handler interface asks for both comment functions, although the default options refuse
    // comments.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return add("comment"); }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return add("comment"); }

    std::string events;
};

// Deeper documents are compared only up to where this reader gives up.
constexpr std::size_t whole_parse_depth = 1000;

std::string whole_parse(std::string_view text) {
    boost::json::parse_options options;
    // The default limit of Boost is 32 levels, too low for many documents of the parsing suite.
    options.max_depth = whole_parse_depth;
    boost::json::basic_parser<EventLog> parser(options);
    boost::json::error_code ec;
    // The false says that no more text follows, so a document that breaks off is an error instead
    // of a pause. The offset goes into the result, which makes both readers answer for where they
    // stopped.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    return parser.handler().events + fmt::format("{} at {}", ec.message(), used);
}

std::string deep_parse(std::string_view text) {
    EventLog log;
    const json_deep::Outcome outcome = json_deep::read(text, log);
    // Must keep the same layout as the end of whole_parse, since the two strings are compared as
    // they are.
    return log.events + fmt::format("{} at {}", outcome.ec.message(), outcome.offset);
}

TEST(JsonDeep, SameEventsAndErrorsAsTheWholeDocumentParser) {
    DocumentMaker maker(99);
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string text = maker.document();
        if (i % 2 == 1) text = damaged(std::move(text), random);
        // With == inside ASSERT_TRUE a failure prints the document and not two long event logs.
        ASSERT_TRUE(deep_parse(text) == whole_parse(text)) << text;
    }
}

TEST(JsonDeep, JsonParsingSuiteGivesTheSameEventsAndErrorsAsTheWholeDocumentParser) {
    const std::filesystem::path dir = std::filesystem::path(VELMORA_TESTDATA_DIR) / "json" / "test_parsing";
    // The suite is test data that may be absent, in which case the test is skipped and does not
    // fail.
    if (!test_data::conformance_suite_present("JSON", dir)) GTEST_SKIP() << "JSON parsing suite not found";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Binary mode keeps line ends as they are; translated ones would change the content and
        // the offsets.
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration.
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        const std::string whole = whole_parse(content);
        // Here the Boost parser gave up at whole_parse_depth, while the other reader goes on, so
        // the logs have to differ. The message directly follows the line break of the last event,
        // which is why the search starts with one.
        if (whole.find("\ntoo deep at ") != std::string::npos) continue;
        // EXPECT goes on to the next file after a difference, and the log is cut to 200 characters
        // to keep the output readable.
        EXPECT_TRUE(deep_parse(content) == whole) << whole.substr(0, 200);
    }
}

}  // namespace
}  // namespace velmora
