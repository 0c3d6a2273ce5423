/*
 * Checks the Hjson parser against a conformance suite read from disk and against tables of small
 * documents kept here. For accepted text, Boost.JSON reads the expected JSON and difference()
 * walks that tree beside the parser's own until the first mismatch. For rejected text, the full
 * error text is searched for a fragment that names the reason, the place or both. The later tests
 * look at what a comparison with JSON does not show: the nesting bound, repeated keys, integer
 * flags and source positions.
 */
#include "core/hjson.hpp"

#include "conformance_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <boost/json.hpp>

namespace velmora::hjson {
namespace {

namespace json = boost::json;

// Binary mode keeps CR LF line ends as they are stored, even on a platform that translates text
// files. A file that cannot be opened gives an empty string and no error: the Hjson parser takes
// that as an empty object, while json::parse throws on it.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The suite's expected values were written by a writer that prints 0.0 as 0, so numbers
// compare by value only.
bool same_number(const Number& number, const json::value& expected) {
    // to_number converts whichever of the three numeric kinds Boost chose, so 2 and 2.0 in the
    // expected file are the same here.
    const double want = expected.to_number<double>();
    // The tolerance is relative: for 1.5 it is 1.5e-15. For an expected 0 it shrinks to nothing,
    // so only zero itself passes, with either sign.
    return number.value == want || std::abs(number.value - want) <= 1e-15 * std::abs(want);
}

// The first difference between the parsed value and the expected JSON, as a path and reason.
std::optional<std::string> difference(const Value& got, const json::value& want, const std::string& path = "$") {
    // Puts the place in front of the reason, as in "$.b[1].c: expected null". It returns the
    // optional type of the function, so that a case can return it directly.
    const auto mismatch = [&](const std::string& what) { return std::optional<std::string>(path + ": " + what); };
    switch (want.kind()) {
    case json::kind::null: return got.is(Kind::Null) ? std::nullopt : mismatch("expected null");
    case json::kind::bool_:
        if (!got.is(Kind::Bool) || got.boolean != want.get_bool()) return mismatch("expected a boolean");
        return std::nullopt;
    // Boost splits numbers into three kinds by how they are written and how large they are. The
    // Hjson value has a single Number kind, so the three are compared in the same way.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
        if (!got.is(Kind::Number) || !same_number(got.number, want))
            return mismatch("expected " + json::serialize(want));
        return std::nullopt;
    case json::kind::string:
        if (!got.is(Kind::String) || got.string != want.get_string()) {
            return mismatch("expected " + json::serialize(want) + ", got '" + got.string + "'");
        }
        return std::nullopt;
    case json::kind::array: {
        const auto& items = want.get_array();
        // The sizes must agree before the loop, because the parsed array is indexed by the
        // positions of the expected one.
        if (!got.is(Kind::Array) || got.array.size() != items.size()) return mismatch("expected an array of same size");
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The first difference found deeper down is passed up unchanged; its path already
            // holds each step from the root.
            if (auto d = difference(got.array[i], items[i], path + "[" + std::to_string(i) + "]")) return d;
        }
        return std::nullopt;
    }
    case json::kind::object: {
        const auto& members = want.get_object();
        if (!got.is(Kind::Object) || got.object.size() != members.size()) {
            return mismatch("expected an object of same size");
        }
        // Members are paired by position, not looked up by key, so their order counts too: Boost's
        // object iterates in insertion order. With {"a":1,"b":2} expected, a parse that gives b
        // first fails with "expected key 'a'".
        std::size_t i = 0;
        for (const auto& member : members) {
            const Member& actual = got.object[i++];
            if (actual.key != member.key()) return mismatch("expected key '" + std::string(member.key()) + "'");
            if (auto d = difference(actual.value, member.value(), path + "." + actual.key)) return d;
        }
        return std::nullopt;
    }
    }
    // Each case above returns, so only a kind outside the enumeration gets here.
    return mismatch("unknown kind");
}

// The list names one input per line. A file whose own name starts with "fail" must be rejected;
// another must parse and equal the JSON file stored beside it.
TEST(HjsonConformance, SuiteCasesParseOrFailAsListed) {
    const std::filesystem::path dir = std::filesystem::path(VELMORA_TESTDATA_DIR) / "hjson";
    if (!test_data::conformance_suite_present("Hjson", dir / "testlist.txt")) GTEST_SKIP() << "Hjson suite not found";
    std::istringstream list(read_file(dir / "testlist.txt"));
    std::string name;
    int cases = 0;
    while (std::getline(list, name)) {
        // getline stops at the line feed, so a list with CR LF ends leaves a carriage return that
        // would become part of the file name.
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (name.empty()) continue;
        ++cases;
        SCOPED_TRACE(name);
        const std::filesystem::path input = dir / name;
        const auto parsed = parse(read_file(input));
        // The prefix is looked for in the last path component, so a name listed with a folder in
        // front is still recognised.
        if (input.filename().string().starts_with("fail")) {
            EXPECT_FALSE(parsed.ok()) << "accepted an invalid document";
            continue;
        }
        // Ends the whole test, unlike the rejected cases above, since *parsed below needs a value
        // to refer to.
        ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
        const std::string stem = input.filename().string();
        // Cuts at the last "_test" and drops the extension with it: "keys_test.hjson" and
        // "keys_test.json" both lead to "keys_result.json".
        const auto result_name = stem.substr(0, stem.rfind("_test")) + "_result.json";
        const json::value expected = json::parse(read_file(input.parent_path() / result_name));
        if (auto d = difference(*parsed, expected)) ADD_FAILURE() << *d;
    }
    // A list that is empty or could not be read would otherwise pass without having checked
    // anything.
    EXPECT_GT(cases, 0) << "testlist.txt names no cases";
}

// The expected value is itself JSON text, which Boost.JSON parses when the case runs.
struct AcceptCase {
    const char* name;
    std::string text;
    const char* expected_json;
};

// Two rows need tracing. In the multiline row the opening quotes stand after two spaces, so up to
// two are removed from each line: "    two" keeps two and " three", which has one, loses just
// that. In the nested row the quoteless string takes the rest of its line, so c is "d}]", and the
// brackets that close the document come on the next line. Text that only resembles a number, such
// as 01 or 1e400, stays a string.
TEST(HjsonParse, AcceptedDocumentsGiveTheirValues) {
    const AcceptCase cases[] = {
        {"empty document is an empty object", "", "{}"},
        {"only comments", "# a\n// b\n/* c\n d */\n", "{}"},
        {"braceless root with comments on every line",
         "# top\nport: 8080 # web\n// next\nlog_path: /var/log/x.log\n/* last */ panel_host: \"h:1\" /* end */\n",
         R"({"port":8080,"log_path":"/var/log/x.log","panel_host":"h:1"})"},
        {"CRLF line ends", "{\r\n  a: text  \r\n  b: 2\r\n  c: '''\r\n    x\r\n    y\r\n    '''\r\n}\r\n",
         R"({"a":"text","b":2,"c":"x\ny"})"},
        {"quoteless string keeps inner spaces, drops outer", "a:   one  two\t \n", R"({"a":"one  two"})"},
        {"literal followed by a comma on its line", "[1, true, null, \"s\"]", R"([1,true,null,"s"])"},
        {"comma after a literal separates", "a: 1 , b: 2\n", R"({"a":1,"b":2})"},
        {"number-like strings", "[01\n1.\n-\n0x10\n1e400\n+1\n]", R"(["01","1.","-","0x10","1e400","+1"])"},
        {"single-quoted with escapes", R"(['a\'b\"c\u00e9\ud83d\ude00'])", R"(["a'b\"cé😀"])"},
        {"multiline strips the opening indent only", "x:\n  '''\n  one\n    two\n three\n  '''\n",
         R"({"x":"one\n  two\nthree"})"},
        {"multiline with quotes inside", "x: '''it''s ''quoted'''", R"({"x":"it''s ''quoted"})"},
        {"values after newlines", "a:\n\n  5\n", R"({"a":5})"},
        {"quoteless string ends only at the line end", "a: {\n  b: [1, {c: d}]\n}]}\n",
         R"({"a":{"b":[1,{"c":"d}]"}]}})"},
        {"unicode quoteless", "name: Příbram – sklad\n", R"({"name":"Příbram – sklad"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.text);
        // A failure is recorded and the loop goes on, so one bad row does not hide the results of
        // those after it.
        if (!parsed.ok()) {
            ADD_FAILURE() << parsed.error().full_text();
            continue;
        }
        if (auto d = difference(*parsed, json::parse(c.expected_json))) ADD_FAILURE() << *d;
    }
}

// The message is a fragment of the full error text, so a row can check the reason, the position or
// both.
struct RejectCase {
    const char* name;
    std::string text;
    const char* message;
};

// An unclosed bracket or string is reported where it opens, not where the input ends: "x: [" gives
// column 4. Columns count characters: in "  ščř x: 1" the offending space is column 6, although it
// is the ninth byte.
TEST(HjsonParse, RejectedDocumentsReportWhatAndWhere) {
    const RejectCase cases[] = {
        {"whitespace in key", "{\n  a: 1\n  b c: 2\n}",
         "whitespace in a key name (quote the key to include it) at line 3, column 4"},
        {"missing colon", "{\n  a 1\n}", "expected ':' after the key 'a' at line 2, column 4"},
        {"unclosed object", "{\n  a: 1\n", "unclosed object (missing '}') at line 1, column 1"},
        {"unclosed array", "x: [\n 1\n", "unclosed array (missing ']') at line 1, column 4"},
        {"punctuator as value", "{\n  a: }\n}", "unexpected '}' where a value was expected"},
        {"empty key", "{: 1}", "(write an empty key as \"\") at line 1, column 2"},
        {"bad escape", "{a: \"x\\qy\"}", "invalid escape sequence '\\' followed by 'q' at line 1, column 7"},
        {"bad unicode escape", "{a: \"\\u12g4\"}",
         "invalid \\u escape (four hexadecimal digits expected) at line 1, column 6"},
        {"lone surrogate", "{a: \"\\ud800x\"}", "unpaired surrogate"},
        {"line break in quoted string", "a: \"x\ny\"", "line break in a quoted string"},
        {"unterminated string", "{a: 'abc", "unterminated string at line 1, column 5"},
        {"unterminated multiline", "{a: '''abc", "unterminated multiline string (missing ''') at line 1, column 5"},
        {"unterminated block comment", "a: 1\n/* no end", "unterminated block comment at line 2, column 1"},
        {"trailing text", "[1]\n]", "unexpected ']' after the end of the document at line 2, column 1"},
        {"missing value at the end", "{a:", "end of input where a value was expected at line 1, column 4"},
        {"columns count characters", "{\n  ščř x: 1\n}", "(quote the key to include it) at line 2, column 6"},
        {"CRLF keeps line numbers", "{\r\n  a: 1\r\n  b c: 2\r\n}", "at line 3, column 4"},
        {"not UTF-8", "a: \xff\n", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.text);
        if (parsed.ok()) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        EXPECT_NE(parsed.error().full_text().find(c.message), std::string::npos) << parsed.error().full_text();
    }
}

// With Root::Object, text without braces is still read as members, and an empty document counts as
// an empty object. A root of another type is reported at its own position, after leading blank
// lines and comments. Text that starts like a member keeps the ordinary syntax error, as "port: ]"
// shows.
TEST(HjsonParse, ObjectRootIsEnforcedWhenAsked) {
    struct Case {
        std::string text;
        const char* outcome;  // "" when accepted
    };
    const Case cases[] = {
        {"a: 1", ""},
        {" {a: 1}", ""},
        {"", ""},
        {"\n [1]", "the root must be an object, found an array at line 2, column 2"},
        {"10", "the root must be an object, found a number at line 1, column 1"},
        {"# c\n\"text\"", "the root must be an object, found a string at line 2, column 1"},
        {"port: ]", "unexpected ']' where a value was expected"},
        {"just words", "expected ':' after the key 'just' at line 1, column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse(c.text, Root::Object);
        if (*c.outcome == '\0') {
            // The kind is looked at only after ok() has held, and the error text is asked for only
            // when there is an error.
            EXPECT_TRUE(parsed.ok() && parsed->is(Kind::Object)) << (parsed.ok() ? "" : parsed.error().full_text());
        } else if (parsed.ok()) {
            ADD_FAILURE() << "accepted";
        } else {
            EXPECT_NE(parsed.error().full_text().find(c.outcome), std::string::npos) << parsed.error().full_text();
        }
    }
}

TEST(HjsonParse, NestingIsBoundedWithoutExhaustingTheStack) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly max_depth levels are still accepted; the next check goes one further, and the error
    // points at the 129th bracket, the first one over the bound.
    EXPECT_TRUE(parse(nested(max_depth)).ok());

    const auto too_deep = parse(nested(max_depth + 1));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().full_text(), "nesting deeper than 128 levels at line 1, column 129");

    // The input is invalid anyway for want of closing brackets. What matters is that parse returns
    // an error at all instead of recursing 100000 levels deep.
    EXPECT_FALSE(parse(std::string(100000, '[')).ok());
    EXPECT_FALSE(parse("{a: " + std::string(100000, '{')).ok());
}

// The parser neither merges nor rejects a repeated key, so code that walks the members has to
// decide which one counts. The second "a" follows in document order with its own position, column
// 14, which lets a caller point at it.
TEST(HjsonParse, RepeatedKeysAreKeptForTheCaller) {
    const auto parsed = parse("{a: 1, b: 2, a: 3}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    ASSERT_EQ(parsed->object.size(), 3u);
    EXPECT_EQ(parsed->object[2].key, "a");
    EXPECT_EQ(parsed->object[2].value.number.integer, 3);
    EXPECT_EQ(parsed->object[2].position, (Position{1, 14}));
}

// The integer flag follows the notation as well as the value: 2e2 equals 200 but is not an
// integer. One past INT64_MAX no longer fits and is kept as a double only.
TEST(HjsonParse, NumbersKeepIntegerness) {
    const auto parsed = parse("[7785, -3, 1.5, 2e2, 9223372036854775807, 9223372036854775808, -0]");
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    const auto& items = parsed->array;
    ASSERT_EQ(items.size(), 7u);
    struct Expected {
        bool is_integer;
        std::int64_t integer;
        double value;
    };
    // INT64_MAX rounds up to 9223372036854775808 as a double, so the two largest rows have equal
    // values and differ only in the flag.
    const Expected expected[] = {
        {true, 7785, 7785.0},
        {true, -3, -3.0},
        {false, 0, 1.5},
        {false, 0, 200.0},
        {true, INT64_MAX, 9223372036854775807.0},
        {false, 0, 9223372036854775808.0},
        {true, 0, 0.0},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(items[i].is(Kind::Number));
        EXPECT_EQ(items[i].number.is_integer, expected[i].is_integer);
        // Where the flag is false, the 0 in the table is only a filler and is not compared.
        if (expected[i].is_integer) {
            EXPECT_EQ(items[i].number.integer, expected[i].integer);
        }
        EXPECT_EQ(items[i].number.value, expected[i].value);
    }
}

// A member's position is that of its key, the opening quote included, and its value has a separate
// one, possibly on a later line. Comment lines count as lines. The value after "čas: " is at
// column 6, again in characters, not bytes.
TEST(HjsonParse, MembersAndValuesRememberTheirPositions) {
    const auto parsed = parse("# settings\nport: 80\n  \"zentavo\":\n    null\nčas: 'x'\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    const auto& members = parsed->object;
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].position, (Position{2, 1}));
    EXPECT_EQ(members[0].value.position, (Position{2, 7}));
    EXPECT_EQ(members[1].key, "zentavo");
    EXPECT_EQ(members[1].position, (Position{3, 3}));
    EXPECT_EQ(members[1].value.position, (Position{4, 5}));
    EXPECT_EQ(members[2].key, "čas");
    EXPECT_EQ(members[2].value.position, (Position{5, 6}));
}

}  // namespace
}  // namespace velmora::hjson
