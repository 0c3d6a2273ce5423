/*
 * Tests the way from a feed's orders to the rows on the display: transliterating text to ASCII,
 * dropping deleted orders, and giving each remaining row a plate and a waiting time. The waiting
 * time of a row comes from the orders ahead of it, so the cases use short queues whose sums can be
 * followed by hand. A final randomised test compares build_cue with estimate_eta, called afresh on
 * the orders before each row.
 */
#include "core/cue.hpp"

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
        // Steps by two bytes, so a letter of any other UTF-8 length in the groups would shift the
        // cuts after it.
        for (std::size_t i = 0; i < chars.size(); i += 2) letters.emplace(chars.substr(i, 2), ascii);
    }
    return letters;
}

TEST(Transliterate, EveryTwoByteCharacter) {
    const auto letters = mapped_letters();
    // emplace ignores a key already present, so a letter listed twice would make the count fall
    // short of 62.
    ASSERT_EQ(letters.size(), 62u);
    // 0x80 to 0x7FF is exactly the range that UTF-8 encodes in two bytes. Characters missing from
    // the table must become '?', so an extra mapping fails here just as a lost one does.
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
        const std::string ch = utf8(cp);
        const auto it = letters.find(ch);
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(cp));
        EXPECT_EQ(transliterate(ch), std::string(1, it == letters.end() ? '?' : it->second));
    }
}

TEST(Transliterate, OneByteForEveryCharacter) {
    std::string ascii;
    // Begins with the NUL character, which must pass through like the rest of ASCII and not end
    // the text.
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

// A row's time is the sum of the rows before it, in minutes. X waits 300 s, which is 5; Y waits
// 390 s, or 6.5 minutes, shown as 7. Y has no value of its own, so Z gets none, and Z's own 120 s
// is never used.
TEST(BuildCue, WorkedExample) {
    const auto rows = build_cue({order("W", 300), order("X", 90), order("Y", std::nullopt), order("Z", 120)});
    const std::vector<CueRow> expected = {
        {1, "W", 0u, OrderState::Other},
        {2, "X", 5u, OrderState::Other},
        {3, "Y", 7u, OrderState::Other},
        {4, "Z", std::nullopt, OrderState::Other},
    };
    EXPECT_EQ(rows, expected);
    // With X at -400 the sum before Y is -100 s, which is shown as 0 and not as a negative time.
    EXPECT_EQ(etas(build_cue({order("W", 300), order("X", -400), order("Y", std::nullopt)})),
              (std::vector<std::optional<std::uint32_t>>{0u, 5u, 0u}));
}

TEST(BuildCue, VisibleQueueAndRows) {
    // The deleted order must go before the times are added up: if its 6000 s counted, B would show
    // 101 minutes instead of 1.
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
    // A's own time stays 0 because nothing is ahead of it; its missing value only affects the rows
    // behind.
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
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> small(-500.0, 5000.0);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    // Chosen so that the order of adding shows: 0.1, 0.2 and 0.3 round differently when regrouped,
    // 1e16 absorbs small values, and opposite infinities add up to NaN.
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
            // About 3 in 100 values are missing and 27 are special. The numbers 3 to 29 cover each
            // of the nine remainders three times, so the specials are equally likely.
            if (p < 3) o.until_finished_s = std::nullopt;
            else if (p < 30) o.until_finished_s = specials[static_cast<std::size_t>(p) % std::size(specials)];
            else o.until_finished_s = small(rng);
        }
        const auto rows = build_cue(visible);
        ASSERT_EQ(rows.size(), visible.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // first(i) leaves out row i itself, so row 0 is compared with the estimate for an
            // empty queue.
            ASSERT_EQ(rows[i].eta_min, estimate_eta(std::span<const Order>(visible).first(i)))
                << "round " << round << ", row " << i;
        }
    }
}

}  // namespace
}  // namespace velmora
