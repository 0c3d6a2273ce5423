/*
 * Checks the way from raw stream bytes to a board feed: EventFramer cuts the stream into events,
 * event_data joins the data lines of one event, and parse_sse_event decodes one event into a Feed.
 * Success without a value is kept apart from an error: the framer gives it when no complete event
 * is buffered, the parser when the event holds no document. frame() and frame_ok() drive a fresh
 * framer over a list of chunks, and board() builds the feeds to compare with. The last test turns
 * the files of a JSON suite into events.
 */
#include "core/sse.hpp"

#include "conformance_data.hpp"
#include "core/feed.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::string_literals;

TEST(FindSubsequence, FirstOccurrence) {
    struct Case {
        std::string haystack;
        std::string needle;
        std::optional<std::size_t> expected;
    };
    // The last case needs the s suffix, as a plain C string would end at its first null byte. Its
    // needle is found at 2 because the null at 1 is followed by another null, not by y. An empty
    // needle matches at 0.
    const Case cases[] = {
        {"", "\n\n", std::nullopt},
        {"\n", "\n\n", std::nullopt},
        {"\n\n", "\n\n", 0},
        {"ab\n\ncd\n\n", "\n\n", 2},
        {"a\nb\n", "\n\n", std::nullopt},
        {"a\n\n\n", "\n\n", 1},
        {"\r\n\r\n", "\n\n", std::nullopt},
        {"abc", "", 0},
        {"x\0\0y"s, "\0y"s, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.haystack));
        EXPECT_EQ(find_subsequence(c.haystack, c.needle), c.expected);
    }
}

// The framer's own part of an event: the data text, untouched by what it says.
TEST(EventData, JoinsTheDataLinesAndNothingElse) {
    struct Case {
        const char* name;
        std::string event;
        std::optional<std::string> expected;
    };
    // An empty value adds nothing until content has come; after that each data line adds its LF,
    // so empty, empty, x, empty gives "x\n". A line counts only if it starts with the exact bytes
    // "data:", so a leading space, upper case or a missing colon leaves it out. No data line gives
    // no value, while an empty data line gives an empty string.
    const Case cases[] = {
        {"one line, space removed", "data: {\"queue\": []}", "{\"queue\": []}"},
        {"one line, no space", "data:x", "x"},
        {"only one space removed", "data:   x ", "  x "},
        {"lines joined by LF, whatever their ends", "data: a\r\ndata: b\rdata: c\ndata: d", "a\nb\nc\nd"},
        {"empty values before content add nothing", "data:\ndata: \ndata: x\ndata:", "x\n"},
        {"an empty value is still data", "data:", ""},
        {"white space is data too: blank or not is the decoder's call", "data: \t \ndata: \u00a0", "\t \n\u00a0"},
        {"other fields and comments ignored", "event: e\nid: 1\n: data: c\n data: x\nDATA: x\ndata\ndata: y", "y"},
        {"no data line", ": keep-alive\nevent: ping", std::nullopt},
        {"empty event", "", std::nullopt},
        {"not JSON is not the framer's concern", "data: hello", "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        const auto data = event_data(c.event, joined);
        ASSERT_TRUE(data.ok()) << data.error().full_text();
        EXPECT_EQ(data->has_value(), c.expected.has_value());
        if (data->has_value() && c.expected) {
            EXPECT_EQ(**data, *c.expected);
        }
    }
}

// Builds the feed expected when the input names nothing but ids: the other fields are empty and
// the state is Other, so comparing with it checks those defaults too. board({}) is a feed without
// orders, which differs from std::nullopt.
Feed board(std::vector<std::string> ids) {
    Feed feed;
    for (auto& id : ids) feed.orders.push_back(Order{std::move(id), {}, {}, OrderState::Other, {}});
    return feed;
}

TEST(ParseSseEvent, DataLines) {
    struct Case {
        const char* name;
        std::string event;
        std::optional<Feed> expected;
    };
    // In the case where "data" follows a CR, that word is a line of its own without a colon; taken
    // as part of the line before, it would be extra text after the JSON object and an error. Data
    // of white space alone, U+00A0 and U+3000 included, gives neither feed nor error, although
    // event_data hands white space on.
    const Case cases[] = {
        {"with space", R"(data: {"queue": []})", board({})},
        {"without space", R"(data:{"queue": []})", board({})},
        {"three data lines joined", "data: {\ndata: \"queue\": [{\"id\": \"a\"}]\ndata: }", board({"a"})},
        {"CR LF lines", "id: 1\r\ndata: {\"queue\":\r\ndata: []}\r", board({})},
        {"lone CR lines", "data: {\rdata: \"queue\": [{\"id\": \"r\"}]\rdata: }", board({"r"})},
        {"mixed line ends", "data: {\r\ndata: \"queue\":\rdata: [{\"id\":\ndata: \"m\"}]\r\ndata: }", board({"m"})},
        {"a CR ends the data line: what follows is no data", "data: {\"queue\": []}\rdata", board({})},
        {"other fields and comments ignored",
         "event: update\nid: 5\nretry: 10\n: comment data: x\n data: x\nDATA: x\ndata\ndata: {\"queue\": []}",
         board({})},
        {"only one space removed: the rest is content", "data:   {\"queue\": [[\"a\", null, null, null]]}",
         board({"a"})},
        {"empty data lines before the content add nothing", "data:\ndata:\ndata: {\"queue\": []}", board({})},
        {"comments only", ": keep-alive\n: again", std::nullopt},
        {"event field only", "event: ping", std::nullopt},
        {"empty event", "", std::nullopt},
        {"bare data without colon", "data", std::nullopt},
        {"whitespace-only data", "data: \t \ndata:   \r", std::nullopt},
        {"non-ASCII whitespace-only data", "data: \u00a0\u3000", std::nullopt},
        {"interim layout", R"(data: {"data": [{"id": "z"}]})", board({"z"})},
        // Ignored lines are ignored whatever bytes they hold: only the data is read as text.
        {"invalid UTF-8 in lines that are not data",
         ": \xff comment\nevent: \xc3\nid: \xed\xa0\x80\nretry: \xf5\nx-\xfe: 1\n\xff\ndata\xff: x\n"
         "data: {\"queue\": [{\"id\": \"a\"}]}",
         board({"a"})},
        {"a cut sequence in an ignored line ends at its line end", "id: \xe2\x82\rdata: {\"queue\": []}", board({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse_sse_event(c.event);
        ASSERT_TRUE(result.ok()) << result.error().full_text();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(ParseSseEvent, Errors) {
    struct Case {
        std::string event;
        std::string expected;
    };
    // The two kinds of position count differently. JSON errors count in the joined data, without
    // the field name and the one removed space: in the line " [1,]}" the bracket after the comma
    // is column 5. Columns are characters, not bytes, so é counts once and tru starts at column 7.
    // Input that stops early is reported one past its end, 12 for 11 characters. UTF-8 errors
    // count the lines of the event, ignored ones included, with CR LF as one line end.
    const Case cases[] = {
        {"data: hello world", "SSE data is not valid JSON: syntax error at line 1, column 1"},
        {"data: {\"queue\": []}\ndata: {\"queue\": []}", "SSE data is not valid JSON: extra data at line 2, column 1"},
        {"data: {\"queue\": []} x", "SSE data is not valid JSON: extra data at line 1, column 15"},
        {"data: {\"queue\":\ndata:  [1,]}", "SSE data is not valid JSON: syntax error at line 2, column 5"},
        {"data: {\"é\": tru}", "SSE data is not valid JSON: syntax error at line 1, column 7"},
        {"data: {\"queue\": [", "SSE data is not valid JSON: incomplete JSON at line 1, column 12"},
        {"data: \xef\xbb\xbf{\"queue\": []}", "SSE data is not valid JSON: syntax error at line 1, column 1"},
        // Nesting has no limit of its own: this is only unfinished.
        {"data: " + std::string(100000, '['), "SSE data is not valid JSON: incomplete JSON at line 1, column 100001"},
        {"id: \xff\r\n: x\rdata: {\"queue\": [\xff]}",
         "SSE event is not valid UTF-8: invalid UTF-8 byte sequence in line 3"},
        {"data: {\"queue\":\n: \xc3\ndata: [\"\xc3\"]}",
         "SSE event is not valid UTF-8: invalid UTF-8 byte sequence in line 3"},
        {"data: {\"queue\":\rdata:  [1,]}", "SSE data is not valid JSON: syntax error at line 2, column 5"},
        {"data: \"\xc3\"", "SSE event is not valid UTF-8: invalid UTF-8 byte sequence in line 1"},
        {"data: \"\xed\xa0\x80\"", "SSE event is not valid UTF-8: invalid UTF-8 byte sequence in line 1"},
        {"data: []", "unrecognized manager feed shape (no 'queue' or 'data' key)"},
        {"data: {\"queue\": null}",
         "parsing board feed: struct BoardFeed: field \"queue\": expected an array, found null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.event.substr(0, 60)));
        const auto result = parse_sse_event(c.event);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().full_text(), c.expected);
    }
}

// A null queue alone is an error, as the Errors cases show, so this passes only if a replaced
// value is dropped before its type is checked. The rule holds at both levels, for queue and for
// the id inside the order.
TEST(ParseSseEvent, RepeatedKeyKeepsLastValue) {
    const auto result = parse_sse_event(R"(data: {"queue": null, "queue": [{"id": "a", "id": "b"}]})");
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(*result, board({"b"}));
}

// The largest finite double is about 1.8e308, so 1e400 cannot be held; it must become infinity
// instead of failing the event.
TEST(ParseSseEvent, HugeExponentIsInfinity) {
    const auto result = parse_sse_event(R"(data: {"queue": [{"id": "a", "until_finished_s": 1e400}]})");
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->orders.at(0).until_finished_s, std::numeric_limits<double>::infinity());
}

// Feeds the chunks in turn and collects every event, as the stream reader does.
Result<std::vector<std::string>> frame(const std::vector<std::string>& chunks) {
    EventFramer framer;
    std::vector<std::string> events;
    for (const auto& chunk : chunks) {
        framer.append(chunk);
        // One append can complete several events, so the framer is asked until it has none left
        // before the next chunk goes in.
        while (true) {
            auto event = framer.next_event();
            if (!event) return std::move(event).error();
            // An empty event is still a value, an empty string, and must not end the loop; only a
            // missing value means that more bytes are needed.
            if (!event->has_value()) break;
            events.push_back(std::move(**event));
        }
    }
    return events;
}

// Records a framing error as a failure and goes on with an empty list, so that it can stand inside
// EXPECT_EQ. EXPECT is needed here because the ASSERT macros do not compile in a function that
// returns a value.
std::vector<std::string> frame_ok(const std::vector<std::string>& chunks) {
    auto events = frame(chunks);
    EXPECT_TRUE(events.ok()) << events.error().full_text();
    return events.ok() ? *events : std::vector<std::string>{};
}

TEST(EventFramer, AnEmptyLineEndsAnEventWhateverTheLineEnds) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> expected;
    };
    // Two line ends in a row finish an event, each of them LF, CR or CR LF, and neither belongs to
    // the event text. In "a\r\r\nb" the second end is CR LF, so the next event starts with b and
    // not with the LF. After LF LF a third LF is a new line end and stays as the first byte of the
    // next event.
    const Case cases[] = {
        {"LF LF, two events in one chunk", "data: 1\n\ndata: 2\n\n", {"data: 1", "data: 2"}},
        {"unfinished tail stays pending", "data: 1\n\ndata: 2\n", {"data: 1"}},
        {"CR LF CR LF", "data: 1\r\n\r\ndata: 2\r\n\r\n", {"data: 1", "data: 2"}},
        {"CR CR", "data: 1\r\rdata: 2\r\r", {"data: 1", "data: 2"}},
        {"CR LF then LF", "id: 1\r\ndata: 1\r\n\ndata: 2\r\n\n", {"id: 1\r\ndata: 1", "data: 2"}},
        {"LF then CR LF", "data: 1\n\r\ndata: 2\n\r\n", {"data: 1", "data: 2"}},
        {"CR then LF: one line end, no empty line yet", "a\r\nb\r\n", {}},
        {"LF CR: the CR's LF belongs to the end", "a\n\r\nb\n\n", {"a", "b"}},
        {"CR LF then CR", "a\r\n\rb\r\r", {"a", "b"}},
        {"CR then CR LF", "a\r\r\nb\r\r\n", {"a", "b"}},
        {"lone CRs inside an event", "event: x\rdata: 1\r\r", {"event: x\rdata: 1"}},
        {"LF LF CR: the CR begins the next event", "a\n\n\rb\r\r", {"a", "\rb"}},
        {"three LFs: the third begins the next event", "a\n\n\nb\n\n", {"a", "\nb"}},
        {"empty events", "\n\n\r\r\r\n\r\n", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_ok({c.stream}), c.expected);
    }
}

TEST(EventFramer, SameEventsHoweverTheStreamIsCut) {
    const std::string streams[] = {
        "data: {\"queue\": []}\n\n: c\n\ndata: a\r\n\r\ndata: b\n\n\n\nx\ny\n\nz",
        "a\r\rb\r\n\r\nc\r\n\nd\n\r\ne\r\r\nf\r\n\rg\n\rh\r\n\r",
        "\r\n\r\n\r\r\n\n\r\n\r\rx\ry\r\n\r",
    };
    for (const std::string& stream : streams) {
        SCOPED_TRACE(testing::PrintToString(stream));
        const std::vector<std::string> whole = frame_ok({stream});
        // This floor keeps the comparisons below from passing on nothing: frame_ok returns an
        // empty list on an error, and two empty lists are equal.
        ASSERT_GE(whole.size(), 5u);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            // The ranges include empty first, middle and last chunks, so an empty append must
            // change nothing. The 18-byte third stream is split in 19 * 20 / 2 = 190 ways, among
            // them between the CR and LF of each pair.
            for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
                SCOPED_TRACE(testing::Message() << "cuts at " << cut << " and " << cut2);
                EXPECT_EQ(frame_ok({stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)}),
                          whole);
            }
        }
        std::vector<std::string> bytes;
        for (char c : stream) bytes.emplace_back(1, c);
        EXPECT_EQ(frame_ok(bytes), whole);
    }
}

TEST(EventFramer, LfAfterAnEventsFinalCrIsDroppedEvenInALaterChunk) {
    EventFramer framer;
    framer.append("data: 1\r\r");
    auto first = framer.next_event();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, "data: 1");
    EXPECT_EQ(framer.pending_bytes(), 0u);
    // Whether the CR was a whole line end was unknown until now: it was half of a CR LF.
    framer.append("\ndata: 2\n");
    auto none = framer.next_event();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // Nine bytes were appended and the leading LF was dropped: "data: 2" is 7 bytes and its own LF
    // makes 8. A kept LF would also have become the start of the second event.
    EXPECT_EQ(framer.pending_bytes(), 8u);
    framer.append("\n");
    auto second = framer.next_event();
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ(**second, "data: 2");
}

TEST(EventFramer, PendingBytesCountOnlyTheUnfinishedEvent) {
    EventFramer framer;
    framer.append("data: 1\n\ndata: 2");
    // 7 bytes of the first event, 2 line ends and 7 bytes of the second: a complete event still
    // counts until it is taken. Taking it removes 9, and a call that finds no event leaves the
    // other 7 alone.
    EXPECT_EQ(framer.pending_bytes(), 16u);
    ASSERT_TRUE(framer.next_event().ok());
    EXPECT_EQ(framer.pending_bytes(), 7u);
    auto none = framer.next_event();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(framer.pending_bytes(), 7u);
}

TEST(EventFramer, OneByteOrderMarkAtTheStreamsStartIsDropped) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> expected;
    };
    // A second mark, or one further on, is ordinary event text. The partial mark is a literal of
    // its own because the d and a of "data" are hex digits and would be read into the escape
    // before them. In the last case only two bytes ever come, so the framer may not wait for three
    // before it looks for an event.
    const Case cases[] = {
        {"before the first event", bom + "data: 1\n\ndata: 2\n\n", {"data: 1", "data: 2"}},
        {"only one", bom + bom + "data: 1\n\n", {bom + "data: 1"}},
        {"not before a later event", "data: 1\n\n" + bom + "data: 2\n\n", {"data: 1", bom + "data: 2"}},
        {"not inside a line", "data: " + bom + "1\n\n", {"data: " + bom + "1"}},
        {"a part of one is kept",
         "\xEF\xBB"
         "data: 1\n\n",
         {"\xEF\xBB"
          "data: 1"}},
        {"before an empty line", bom + "\n\ndata: 1\n\n", {"", "data: 1"}},
        {"a stream of fewer bytes than a mark", "\n\n", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_ok({c.stream}), c.expected);
        std::vector<std::string> bytes;
        for (char byte : c.stream) bytes.emplace_back(1, byte);
        EXPECT_EQ(frame_ok(bytes), c.expected);
    }
}

TEST(EventFramer, EventSizeLimit) {
    const std::string at_limit(max_event_bytes, 'x');
    // An event of exactly the limit passes, also when its first LF arrives before the second.
    EXPECT_EQ(frame_ok({at_limit + "\n", "\n"}), std::vector<std::string>{at_limit});
    EXPECT_EQ(frame_ok({at_limit + "\n\n"}), std::vector<std::string>{at_limit});
    // Line ends do not count towards the limit, however they arrive. The event is complete at the
    // second CR, and the last LF is dropped without starting another.
    EXPECT_EQ(frame_ok({at_limit + "\r", "\n", "\r", "\n"}), std::vector<std::string>{at_limit});
    EXPECT_EQ(frame_ok({at_limit + "\r\n", "\r"}), std::vector<std::string>{at_limit});

    // The first list never sends a line end, so the error must come while the event is still
    // unfinished. In the third a good event comes first, and frame() returns only the error.
    for (const auto& chunks : {std::vector<std::string>{at_limit, "y"}, std::vector<std::string>{at_limit + "y\n\n"},
                               std::vector<std::string>{"data: 1\n\n" + at_limit + "y"}}) {
        const auto events = frame(chunks);
        ASSERT_FALSE(events.ok());
        EXPECT_EQ(events.error().full_text(), "SSE event exceeds the 16 MiB limit");
    }
}

// Each file's bytes become one event of "data: " lines. "data: " rather than "data:" so
// that the one space the reader removes is ours and a line's own leading space survives;
// the lines are rejoined with LF, so the data is the file's content except for leading
// empty lines and a CR before an LF, both JSON whitespace.
std::string event_from_file(const std::string& content) {
    std::string event;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = content.find('\n', start);
        if (!event.empty()) event += '\n';
        event += "data: " + content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Content that ends in LF gives a last data line with an empty value: "[1]\n" becomes
        // "data: [1]\ndata: ", which the reader joins back into "[1]\n". Empty content gives one
        // empty data line.
        if (end == std::string::npos) return event;
        start = end + 1;
    }
}

bool is_json_whitespace_only(const std::string& content) {
    return content.find_first_not_of(" \t\r\n") == std::string::npos;
}

// File names carry the verdict: y_ must be accepted as JSON, n_ must be refused, and any other
// file only has to be parsed without a crash. An absent suite skips the test, while a run that
// finds no files fails at the end.
TEST(ParseSseEvent, JsonParsingSuite) {
    const std::filesystem::path dir = std::filesystem::path(VELMORA_TESTDATA_DIR) / "json" / "test_parsing";
    if (!test_data::conformance_suite_present("JSON", dir)) GTEST_SKIP() << "JSON parsing suite not found";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(name);
        ++files;
        const auto result = parse_sse_event(event_from_file(content));
        const std::string text = result.ok() ? std::string() : result.error().full_text();
        const bool json_error = text.starts_with("SSE data is not valid JSON");
        const bool utf8_error = text.starts_with("SSE event is not valid UTF-8");
        if (name.starts_with("y_")) {
            // Only failures to read the text count. An array such as [] is valid JSON but no feed,
            // so an error about its shape is fine here; for an n_ file such an error is not
            // enough.
            EXPECT_FALSE(json_error || utf8_error) << text;
        } else if (name.starts_with("n_")) {
            // Whitespace-only content is an event without data, which is not a document at all.
            if (is_json_whitespace_only(content)) {
                EXPECT_TRUE(result.ok() && !result->has_value()) << text;
            } else {
                EXPECT_TRUE(json_error || utf8_error) << (result.ok() ? "accepted" : text);
            }
        }
    }
    EXPECT_GT(files, 0u) << "no files in " << dir.string();
}

}  // namespace
}  // namespace velmora
