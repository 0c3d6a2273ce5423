#include "core/cue.hpp"

#include <limits>
#include <map>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "core/eta.hpp"
#include "core/utf8.hpp"

namespace velmora {
namespace {

std::string utf8(char32_t cp) {
    std::string out;
    utf8::append_code_point(out, cp);
    return out;
}

// The letters that have an ASCII form, each two bytes of UTF-8.
std::map<std::string, char> mapped_letters() {
    const std::pair<std::string, char> groups[] = {
        {"àáâä", 'a'}, {"çč", 'c'}, {"ď", 'd'},     {"èéêëě", 'e'}, {"ìíîï", 'i'}, {"ň", 'n'},    {"òóôö", 'o'},
        {"ř", 'r'},    {"š", 's'},  {"ť", 't'},     {"ùúûüů", 'u'}, {"ý", 'y'},    {"ž", 'z'},    {"ÀÁÂÄ", 'A'},
        {"ÇČ", 'C'},   {"Ď", 'D'},  {"ÈÉÊËĚ", 'E'}, {"ÌÍÎÏ", 'I'},  {"Ň", 'N'},    {"ÒÓÔÖ", 'O'}, {"Ř", 'R'},
        {"Š", 'S'},    {"Ť", 'T'},  {"ÙÚÛÜŮ", 'U'}, {"Ý", 'Y'},     {"Ž", 'Z'},
    };
    std::map<std::string, char> letters;
    for (const auto& [chars, ascii] : groups) {
        for (std::size_t i = 0; i < chars.size(); i += 2) letters.emplace(chars.substr(i, 2), ascii);
    }
    return letters;
}

TEST(Transliterate, EveryTwoByteCharacter) {
    const auto letters = mapped_letters();
    ASSERT_EQ(letters.size(), 62u);
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
        const std::string ch = utf8(cp);
        const auto it = letters.find(ch);
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(cp));
        EXPECT_EQ(transliterate(ch), std::string(1, it == letters.end() ? '?' : it->second));
    }
}

TEST(Transliterate, OneByteForEveryCharacter) {
    std::string ascii;
    for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Žluťoučký kůň", "Zlutoucky kun"},
        {"Ľubo", "?ubo"},
        {"", ""},
        {ascii, ascii},
        {"Ã Å Ä ã å ä Õ õ", "? ? A ? ? a ? ?"},
        {"ÑñßĽľŔŕ", "???????"},
        {"a\U0001F600b", "a?b"},  // outside the BMP
        {"e\u0301", "e?"},        // combining accent: not normalised
        {"5 \u20ac", "5 ?"},      // three-byte symbol
        {"\xff", "?"},            // invalid bytes: one '?' each
        {"a\xc3", "a?"},
        {"\xe2\x82z", "??z"},
        {"\xc0\x80", "??"},            // overlong
        {"\xed\xa0\x80", "???"},       // surrogate
        {"\xf4\x90\x80\x80", "????"},  // past U+10FFFF
        {"\x80\xbf", "??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(transliterate(c.text), c.expected);
    }
}

Order order(std::string plate, std::optional<double> s, OrderState state = OrderState::Other) {
    return Order{"id-" + plate, plate, {}, state, s};
}

std::vector<std::optional<std::uint32_t>> etas(const std::vector<CueRow>& rows) {
    std::vector<std::optional<std::uint32_t>> out;
    for (const auto& row : rows) out.push_back(row.eta_min);
    return out;
}

TEST(BuildCue, WorkedExample) {
    const auto rows = build_cue({order("W", 300), order("X", 90), order("Y", std::nullopt), order("Z", 120)});
    const std::vector<CueRow> expected = {
        {1, "W", 0u, OrderState::Other},
        {2, "X", 5u, OrderState::Other},
        {3, "Y", 7u, OrderState::Other},
        {4, "Z", std::nullopt, OrderState::Other},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(etas(build_cue({order("W", 300), order("X", -400), order("Y", std::nullopt)})),
              (std::vector<std::optional<std::uint32_t>>{0u, 5u, 0u}));
}

TEST(BuildCue, VisibleQueueAndRows) {
    const std::vector<Order> feed = {
        order("A", 60, OrderState::Production),
        order("D", 6000, OrderState::Deleted),
        order("B", 60, OrderState::Ready),
        order("C", std::nullopt),
    };
    const auto visible = visible_queue(feed);
    ASSERT_EQ(visible.size(), 3u);
    const std::vector<CueRow> expected = {
        {1, "A", 0u, OrderState::Production},
        {2, "B", 1u, OrderState::Ready},
        {3, "C", 2u, OrderState::Other},
    };
    EXPECT_EQ(build_cue(visible), expected);

    EXPECT_TRUE(visible_queue({}).empty());
    EXPECT_TRUE(visible_queue({order("D1", 1, OrderState::Deleted), order("D2", 1, OrderState::Deleted)}).empty());
    EXPECT_TRUE(build_cue({}).empty());
}

TEST(BuildCue, MissingValueBlanksEveryLaterRow) {
    EXPECT_EQ(etas(build_cue({order("A", std::nullopt), order("B", 60), order("C", 60), order("D", 60)})),
              (std::vector<std::optional<std::uint32_t>>{0u, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(etas(build_cue({order("A", 60), order("B", std::nullopt), order("C", 60)})),
              (std::vector<std::optional<std::uint32_t>>{0u, 1u, std::nullopt}));
}

TEST(BuildCue, PlatesAreTheTransliteratedDisplayName) {
    const std::vector<Order> visible = {
        Order{"1", "  Žluťák 7 ", {}, OrderState::Other, {}},
        Order{"2", "   ", "čís 77", OrderState::Other, {}},
        Order{" 42 ", std::nullopt, " ", OrderState::Other, {}},
        Order{"  ", std::nullopt, std::nullopt, OrderState::Other, {}},
    };
    std::vector<std::string> plates;
    for (const auto& row : build_cue(visible)) plates.push_back(row.plate);
    EXPECT_EQ(plates, (std::vector<std::string>{"Zlutak 7", "cis 77", " 42 ", "???"}));
}

// The running total must add in the same order as a fresh sum, or the two would drift apart
// for values whose floating-point sum depends on the order.
TEST(BuildCue, RunningTotalMatchesEstimateOverEachPrefix) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> small(-500.0, 5000.0);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    const double specials[] = {0.1,
                               0.2,
                               0.3,
                               1e16,
                               -1e16,
                               29.999999999999996,
                               1e300,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    for (int round = 0; round < 500; ++round) {
        std::vector<Order> visible(length(rng));
        for (auto& o : visible) {
            const int p = pick(rng);
            if (p < 3) o.until_finished_s = std::nullopt;
            else if (p < 30) o.until_finished_s = specials[static_cast<std::size_t>(p) % std::size(specials)];
            else o.until_finished_s = small(rng);
        }
        const auto rows = build_cue(visible);
        ASSERT_EQ(rows.size(), visible.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].eta_min, estimate_eta(std::span<const Order>(visible).first(i)))
                << "round " << round << ", row " << i;
        }
    }
}

TEST(ClipToBytes, NeverCutsACharacter) {
    const std::string forty(40, 'a');
    const std::string split = std::string(31, 'b') + "é" + "c";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {forty, 32, std::string(32, 'a')},
        {split, 32, std::string(31, 'b')},
        {split, 33, std::string(31, 'b') + "é"},
        {forty, 0, ""},
        {"", 0, ""},
        {std::string(32, 'x'), 32, std::string(32, 'x')},
        {"é", 1, ""},
        {"a\u20ac", 3, "a"},
        {"\U0001F600", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
        const std::string_view clipped = clip_to_bytes(c.text, c.limit);
        EXPECT_EQ(clipped, c.expected);
        EXPECT_EQ(clipped.data(), c.text.data());
    }
}

TEST(EtaStr, Texts) {
    const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
        {std::nullopt, "???"}, {0u, ""}, {1u, "1m"}, {12u, "12m"}, {135u, "135m"}, {4294967295u, "4294967295m"},
    };
    for (const auto& [eta, expected] : cases) EXPECT_EQ(eta_str(eta), expected);
}

TEST(FormatLine, FieldsAndLimits) {
    constexpr std::size_t max_position = std::numeric_limits<std::size_t>::max();
    struct Case {
        CueRow row;
        bool paused;
        std::string expected;
    };
    const Case cases[] = {
        {{3, "1AB2345", 12u, {}}, false, "3 1AB2345 12m"},
        {{3, "1AB2345", std::nullopt, {}}, false, "3 1AB2345 ???"},
        {{3, "1AB2345", 0u, {}}, false, "3 1AB2345"},
        {{1, "1AB2345", 0u, {}}, true, "1 1AB2345 PAUZA"},
        {{1, "1AB2345", 0u, {}}, false, "1 1AB2345"},
        {{2, "1AB2345", 4u, {}}, true, "2 1AB2345 4m"},
        {{1, std::string(24, 'p'), 0u, {}}, true, "1 " + std::string(24, 'p') + " PAUZA"},  // exactly 32
        {{1, std::string(25, 'p'), 0u, {}}, true, "1 " + std::string(25, 'p')},             // trailing dropped whole
        {{9, std::string(28, 'p'), 135u, {}}, false, "9 " + std::string(28, 'p')},
        {{9, std::string(30, 'p'), std::nullopt, {}}, false, "9 " + std::string(30, 'p')},
        {{12, std::string(40, 'p'), 5u, {}}, false, "12 " + std::string(29, 'p')},
        {{12, std::string(28, 'p') + "é", 5u, {}}, false, "12 " + std::string(28, 'p')},
        {{max_position, std::string(40, 'p'), 5u, {}}, false, "18446744073709551615 " + std::string(11, 'p')},
        {{max_position, "", 12u, {}}, false, "18446744073709551615  12m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string line = format_line(c.row, c.paused);
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(line.size(), line_max_bytes);
    }
}

std::vector<CueRow> rows(std::size_t n) {
    std::vector<CueRow> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(CueRow{i, "P" + std::to_string(i), 2 * (i - 1), {}});
    return out;
}

TEST(Paginate, FourLinesPerPage) {
    EXPECT_TRUE(paginate({}, false).empty());
    EXPECT_EQ(paginate(rows(1), true), (std::vector<Page>{{"1 P1 PAUZA", "", "", ""}}));
    EXPECT_EQ(paginate(rows(5), false),
              (std::vector<Page>{{"1 P1", "2 P2 2m", "3 P3 4m", "4 P4 6m"}, {"5 P5 8m", "", "", ""}}));
    EXPECT_EQ(paginate(rows(8), true), (std::vector<Page>{{"1 P1 PAUZA", "2 P2 2m", "3 P3 4m", "4 P4 6m"},
                                                          {"5 P5 8m", "6 P6 10m", "7 P7 12m", "8 P8 14m"}}));
    const auto many = rows(13);
    const auto pages = paginate(many, false);
    ASSERT_EQ(pages.size(), 4u);
    for (std::size_t k = 0; k < many.size(); ++k) EXPECT_EQ(pages[k / 4][k % 4], format_line(many[k], false));
}

TEST(ClockPage, DateAndTime) {
    const std::pair<LocalDateTime, Page> cases[] = {
        {{2026, 1, 9, 0, 0, 0, 0, 0}, {"09.01.2026", "00:00", "", ""}},
        {{2025, 3, 1, 7, 5, 59, 999999, 3600}, {"01.03.2025", "07:05", "", ""}},
        {{1999, 12, 31, 23, 59, 0, 0, -18000}, {"31.12.1999", "23:59", "", ""}},
    };
    for (const auto& [when, expected] : cases) EXPECT_EQ(clock_page(when), expected);
}

TEST(MessagePage, TransliteratedThenClipped) {
    const std::pair<std::string, Page> cases[] = {
        {"NO DATA", {"NO DATA", "", "", ""}},
        {"", {"", "", "", ""}},
        {std::string(40, 'm'), {std::string(32, 'm'), "", "", ""}},
        {"Příliš žluťoučký kůň úpěl ďábelské ódy", {"Prilis zlutoucky kun upel dabels", "", "", ""}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(message_page(text), expected);
}

}  // namespace
}  // namespace velmora
