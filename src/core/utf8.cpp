/*
 * Decodes, checks, trims, clips and encodes UTF-8 held in plain byte strings. next_sequence is the
 * shared decoder: validation, trimming and lossy decoding walk the text by the length it reports,
 * which is at least 1 even for ill-formed input, so their loops advance. No state is kept between
 * calls. Trimming and clipping return views into the caller's bytes, which must outlive them.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmora::utf8 {

Sequence next_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {1, true, lead};
    std::size_t length = 0;
    // Bounds for the second byte alone. Narrowing them for E0, ED, F0 and F4 rules out overlong
    // forms, surrogates and values past U+10FFFF, so the finished value needs no check.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // One lead byte range per line, as the table of well-formed sequences reads.
    // clang-format off
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) length = 3;
    else if (lead == 0xED) { length = 3; high = 0x9F; }  // no surrogates
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else return {1, false, 0};
    // clang-format on
    char32_t value = lead & (0x7F >> length);
    // Each continuation byte appends six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    for (std::size_t k = 1; k < length; ++k) {
        // A sequence that is cut short reports the k bytes that did fit, and the byte at k is left
        // to be decoded afresh: E2 82 41 gives an invalid length of 2, after which 41 is read as
        // "A".
        if (k >= bytes.size()) return {k, false, 0};
        const auto byte = static_cast<unsigned char>(bytes[k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return {k, false, 0};
        value = (value << 6) | (byte & 0x3Fu);
    }
    return {length, true, value};
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_valid(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Eight ASCII bytes at a time: the texts checked here are nearly all ASCII.
        if (n - i >= 8) {
            // Copied because the text may start at any alignment. The mask tests the top bit of
            // every byte, so byte order does not matter.
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        const Sequence next = next_sequence(bytes.substr(i));
        if (!next.valid) return false;
        i += next.length;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (text.starts_with(mark)) text.remove_prefix(mark.size());
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const Sequence front = next_sequence(text);
        if (!front.valid || !is_white_space(front.code_point)) break;
        text.remove_prefix(front.length);
    }
    while (!text.empty()) {
        // Steps back from the last byte over at most three continuation bytes, to where a sequence
        // ending here would start.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation_byte(text[start])) --start;
        const Sequence back = next_sequence(text.substr(start));
        // The sequence must reach the very end: for 20 80 the space decodes with length 1 while
        // two bytes remain, and removing one byte would drop the stray 80 instead of the space.
        if (!back.valid || back.length != text.size() - start || !is_white_space(back.code_point)) break;
        text.remove_suffix(back.length);
    }
    return text;
}

std::string_view clip_to_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[limit] exists, since the text is longer than the limit. If it continues a character,
    // the cut moves back to that character's lead byte: E2 82 AC with limit 2 gives an empty view.
    std::size_t cut = limit;
    while (cut > 0 && is_continuation_byte(text[cut])) --cut;
    return text.substr(0, cut);
}

void append_code_point(std::string& out, char32_t cp) {
    // The ranges pick the shortest form: U+00E9 is below 0x800 and becomes C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_lossy(std::string_view bytes) {
    std::string text;
    // Only a first estimate: a replacement takes three bytes and may stand for a single one.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const Sequence next = next_sequence(bytes);
        text.append(next.valid ? bytes.substr(0, next.length) : replacement_character);
        bytes.remove_prefix(next.length);
    }
    return text;
}

}  // namespace velmora::utf8
