#include "core/cue.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/eta.hpp"
#include "core/utf8.hpp"

namespace velmora {

namespace {

// The accented letters the plant's texts use, by base letter.
struct Letter {
    char ascii;
    std::array<char32_t, 5> code_points;  // zero-padded
};

constexpr Letter accented_letters[] = {
    {'a', {0xE0, 0xE1, 0xE2, 0xE4}},
    {'c', {0xE7, 0x10D}},
    {'d', {0x10F}},
    {'e', {0xE8, 0xE9, 0xEA, 0xEB, 0x11B}},
    {'i', {0xEC, 0xED, 0xEE, 0xEF}},
    {'n', {0x148}},
    {'o', {0xF2, 0xF3, 0xF4, 0xF6}},
    {'r', {0x159}},
    {'s', {0x161}},
    {'t', {0x165}},
    {'u', {0xF9, 0xFA, 0xFB, 0xFC, 0x16F}},
    {'y', {0xFD}},
    {'z', {0x17E}},
    {'A', {0xC0, 0xC1, 0xC2, 0xC4}},
    {'C', {0xC7, 0x10C}},
    {'D', {0x10E}},
    {'E', {0xC8, 0xC9, 0xCA, 0xCB, 0x11A}},
    {'I', {0xCC, 0xCD, 0xCE, 0xCF}},
    {'N', {0x147}},
    {'O', {0xD2, 0xD3, 0xD4, 0xD6}},
    {'R', {0x158}},
    {'S', {0x160}},
    {'T', {0x164}},
    {'U', {0xD9, 0xDA, 0xDB, 0xDC, 0x16E}},
    {'Y', {0xDD}},
    {'Z', {0x17D}},
};

// The lookup table covers U+00C0 up to, but not including, U+0180: 192 entries.
constexpr char32_t table_first = 0xC0;
constexpr char32_t table_end = 0x180;

constexpr std::array<char, table_end - table_first> make_table() {
    std::array<char, table_end - table_first> table{};
    for (const Letter& letter : accented_letters) {
        for (char32_t cp : letter.code_points) {
            // Zero is padding; subtracting table_first from it would wrap to an index far outside
            // the table.
            if (cp != 0) table[cp - table_first] = letter.ascii;
        }
    }
    return table;
}

// Built at compile time. U+010D sits at index 77 and gives 'c'; entries without a letter stay 0,
// which transliterate_char turns into '?'.
constexpr auto ascii_for = make_table();

char transliterate_char(char32_t cp) {
    if (cp < 0x80) return static_cast<char>(cp);
    if (cp >= table_first && cp < table_end && ascii_for[cp - table_first] != 0) return ascii_for[cp - table_first];
    return '?';
}

}  // namespace

std::string transliterate(std::string_view text) {
    std::string ascii;
    // Enough for any input, since each output byte uses up at least one input byte.
    ascii.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII, usually the whole plate, are copied at once.
        std::size_t ascii_end = i;
        while (ascii_end < text.size() && static_cast<unsigned char>(text[ascii_end]) < 0x80) ++ascii_end;
        ascii.append(text.substr(i, ascii_end - i));
        i = ascii_end;
        if (i == text.size()) break;
        const utf8::Sequence next = utf8::next_sequence(text.substr(i));
        if (!next.valid) {
            // Byte by byte: each stray byte is one character the panel cannot show.
            ascii.push_back('?');
            ++i;
            continue;
        }
        ascii.push_back(transliterate_char(next.code_point));
        i += next.length;
    }
    return ascii;
}

// Works on its own copy of the orders and keeps the remaining ones in sequence.
std::vector<Order> visible_queue(std::vector<Order> orders) {
    std::erase_if(orders, [](const Order& order) { return order.state == OrderState::Deleted; });
    return orders;
}

std::vector<CueRow> build_cue(const std::vector<Order>& visible) {
    std::vector<CueRow> rows;
    rows.reserve(visible.size());
    // One running total, added to from the front in queue order exactly as estimate_eta adds,
    // so every row gets the same value as a fresh sum over the orders ahead of it.
    double ahead_s = 0.0;
    bool ahead_known = true;  // false from the first order ahead without a time on
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const Order& order = visible[i];
        // Taken before the order's own time is added. With times 60, none and 30, the rows see 60
        // ahead at the second order, and the third has no ETA.
        const std::optional<std::uint32_t> eta = ahead_known ? eta_for_total(ahead_s) : std::nullopt;
        rows.push_back(CueRow{i + 1, transliterate(order.display_plate()), eta, order.state});
        if (order.until_finished_s) ahead_s += *order.until_finished_s;
        else ahead_known = false;
    }
    return rows;
}

std::string eta_or_pause(bool paused, std::size_t position, std::string eta) {
    if (paused && position == 1) return "PAUZA";
    return eta;
}

}  // namespace velmora
