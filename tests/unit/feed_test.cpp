/*
 * Checks the decoding of a manager event from JSON into a Feed, in both accepted layouts. The key
 * "queue" selects the board layout and otherwise "data" selects the interim one; an event with
 * neither is refused as a whole. One table compares complete decoded feeds, the other complete
 * error texts, so the wording of a mismatch and the place it names are part of what is tested.
 */
#include "feed.hpp"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora {
namespace {

// Text that is not JSON makes boost::json::parse throw, so a mistyped row shows up as an exception
// and not as an error in the Result.
Result<Feed> decode(const std::string& json_text) { return parse_feed(boost::json::parse(json_text)); }

// Keeps the table rows short. For plate, number and time {} means that the feed gave no value; the
// id is a plain string, so an interim order without one gets "".
Order order(std::string id, std::optional<std::string> plate, std::optional<std::string> number, OrderState state,
            std::optional<double> until_finished_s) {
    return Order{std::move(id), std::move(plate), std::move(number), state, until_finished_s};
}

// The expected Feed lists the orders first and then what the event says about the plant running:
// true, false, or {} when the plant or its value is absent or null.
struct DecodeCase {
    const char* name;
    const char* json;
    Feed expected;
};

TEST(ParseFeed, DecodesBothLayouts) {
    // Orders may come as objects or as arrays. A board array holds exactly id, plate, state and
    // until_finished_s. An interim array holds up to five values, with Number in third place, and
    // may stop early: ["i", "V"] is an order with only an id and a plate. State words match
    // exactly, so "Ready" becomes Other while "ready" becomes Ready. The three large or fractional
    // times cover the unsigned, signed and floating-point numbers that Boost.JSON keeps apart;
    // each must arrive as a double, so 1.5e2 becomes 150.0.
    const DecodeCase cases[] = {
        {"board orders keep their order",
         R"({"queue": [{"id": "a", "plate": "1AB", "state": "production", "until_finished_s": 300},
                       {"id": "b", "plate": null, "state": "ready", "until_finished_s": 90.5}]})",
         {{order("a", "1AB", {}, OrderState::Production, 300.0), order("b", {}, {}, OrderState::Ready, 90.5)}, {}}},
        {"queue wins over data", R"({"data": [{"id": "x"}], "queue": [{"id": "q"}]})",
         {{order("q", {}, {}, OrderState::Other, {})}, {}}},
        {"empty queue", R"({"queue": []})", {{}, {}}},
        {"board array form", R"({"queue": [["a", "P 1", "delete", -12], ["b", null, null, null]]})",
         {{order("a", "P 1", {}, OrderState::Deleted, -12.0), order("b", {}, {}, OrderState::Other, {})}, {}}},
        {"strings are not trimmed, state is exact",
         R"({"queue": [{"id": " 42 ", "plate": "  AB ", "state": "Ready"}]})",
         {{order(" 42 ", "  AB ", {}, OrderState::Other, {})}, {}}},
        {"any JSON number", R"({"queue": [{"id": "a", "until_finished_s": 18446744073709551615},
                                          {"id": "b", "until_finished_s": -9223372036854775808},
                                          {"id": "c", "until_finished_s": 1.5e2}]})",
         {{order("a", {}, {}, OrderState::Other, 18446744073709551615.0),
           order("b", {}, {}, OrderState::Other, -9223372036854775808.0),
           order("c", {}, {}, OrderState::Other, 150.0)},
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
        // An unexpected error prints its full text and ends the test here, since there is no feed
        // to compare; later rows are then not tried.
        ASSERT_TRUE(feed.ok()) << feed.error().full_text();
        EXPECT_EQ(*feed, c.expected);
    }
}

// The expected text is the whole error chain joined with ": ", from the outermost step down to the
// value that did not fit.
struct ErrorCase {
    const char* json;
    const char* expected;
};

TEST(ParseFeed, MismatchNamesRecordFieldAndOrder) {
    // A message names the layout, then the path to the element, then the record and the field.
    // Indexes count from 0, so the third order is queue[2] and the plate in an array is element 1.
    // The row with an object under "queue" and a valid "data" shows that the key alone fixes the
    // layout: a bad queue is an error and does not fall back to data. The two layouts also differ
    // in strictness: a board order must have a string id, and its array form needs exactly four
    // elements, while an interim order may leave values out but may not exceed five. In the last
    // row 43 characters are cut to the first 40 plus "...".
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
        // Accepting a bad event ends the test, because the next line needs an error to read.
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), c.expected);
    }
}

// One bad order discards the event, including the good order before it. The second order has two
// wrong fields, and the message names the plate, which comes before the state.
TEST(ParseFeed, FirstMismatchFailsTheWholeEvent) {
    const Result<Feed> feed = decode(R"({"queue": [{"id": "a"}, {"id": "b", "plate": 1, "state": 2}]})");
    ASSERT_FALSE(feed.ok());
    // The front of the chain is the outermost step; the index and the field are looked for in the
    // full text, which joins all the steps.
    EXPECT_EQ(feed.error().chain().front(), "parsing board feed");
    EXPECT_NE(feed.error().full_text().find(R"(queue[1]: struct BoardOrder: field "plate")"), std::string::npos);
}

// Key names are case-sensitive, so "Queue" and "DATA" select no layout. The root must be an
// object: the array form that single orders may use is not accepted here, even when the array
// wraps a valid event.
TEST(ParseFeed, UnrecognizedShapes) {
    // The third entry is the JSON string "queue", quotes included. It shows that the word as a
    // value does not count as the key.
    for (const char* json : {"[]", "{}", R"("queue")", "17", "null", "true", R"({"Queue": [], "DATA": []})",
                             R"([{"queue": []}])"}) {
        SCOPED_TRACE(json);
        const Result<Feed> feed = decode(json);
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error().full_text(), "unrecognized manager feed shape (no 'queue' or 'data' key)");
    }
}

}  // namespace
}  // namespace velmora
