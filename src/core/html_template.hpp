// Text written from raw-string templates with named slots, such as "<td>{{plate}}</td>".
//
// A template is taken apart at compile time into the fixed texts and the slots between them,
// so a misspelt, unknown or unclosed slot fails the build instead of a request. Writing is a
// walk over those pieces: each fixed text goes to the sink as it is, and at each slot the
// caller's fill function writes the value, typically through the same sink. The sink is any
// type with `text(std::string_view)`. "{{" and "}}" are taken for slot marks everywhere in a
// template, so its fixed text cannot hold them (CSS braces stand alone and are safe). The
// values that go into slots are escaped by the one rule below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::html {

inline constexpr std::string_view slot_open = "{{";
inline constexpr std::string_view slot_close = "}}";

template <class Slot>
struct Piece {
    std::string_view text;  // written before the slot
    Slot slot;
};

template <class Slot, std::size_t Slots>
struct Template {
    std::array<Piece<Slot>, Slots> pieces;
    std::string_view tail;  // written after the last slot
};

// Writes the fixed texts of the template `T` to `out`, calling `fill(slot)` at each slot in
// order. The slot comes as a std::integral_constant and the walk is unrolled, so every fixed
// text is a copy of known size and every fill compiles to the one case it takes: the same code
// as pieces written out by hand.
template <const auto& T, class Out, class Fill>
void write(Out& out, Fill&& fill) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((out.text(T.pieces[I].text), fill(std::integral_constant<decltype(T.pieces[I].slot), T.pieces[I].slot>{})),
         ...);
    }
    (std::make_index_sequence<T.pieces.size()>{});
    out.text(T.tail);
}

// For a template with one slot, whose name only documents it.
enum class Single : std::uint8_t { value };

consteval std::size_t count_slots(std::string_view text) {
    std::size_t slots = 0;
    for (std::size_t at = text.find(slot_open); at != std::string_view::npos;
         at = text.find(slot_open, at + slot_open.size())) {
        ++slots;
    }
    return slots;
}

// The slot whose name is `names[i]` is `Slot(i)`. Throwing here, at compile time, stops the
// build with the reason in the diagnostic.
template <class Slot, std::size_t Names>
consteval Slot slot_named(std::string_view name, const std::array<std::string_view, Names>& names) {
    for (std::size_t i = 0; i < Names; ++i) {
        if (names[i] == name) return static_cast<Slot>(i);
    }
    throw "a template names a slot that its list of slots does not have";
}

consteval std::string_view fixed_text(std::string_view text) {
    if (text.find(slot_close) != std::string_view::npos) throw "a template closes a slot that it never opened";
    return text;
}

template <class Slot, const std::string_view& Text, std::size_t Names>
consteval auto parse(const std::array<std::string_view, Names>& names) {
    Template<Slot, count_slots(Text)> parsed{};
    std::string_view rest = Text;
    for (Piece<Slot>& piece : parsed.pieces) {
        const std::size_t open = rest.find(slot_open);
        const std::size_t name_at = open + slot_open.size();
        const std::size_t close = rest.find(slot_close, name_at);
        if (close == std::string_view::npos) throw "a template opens a slot that it never closes";
        piece.text = fixed_text(rest.substr(0, open));
        piece.slot = slot_named<Slot>(rest.substr(name_at, close - name_at), names);
        rest = rest.substr(close + slot_close.size());
    }
    parsed.tail = fixed_text(rest);
    return parsed;
}

template <const std::string_view& Text>
consteval auto parse_single(std::string_view name) {
    static_assert(count_slots(Text) == 1, "a template with one slot");
    return parse<Single, Text>(std::array<std::string_view, 1>{name});
}

// The replacement of a character that is escaped, or empty for one that is copied.
constexpr std::string_view reference_for(char c) {
    switch (c) {
    case '"': return "&#34;";
    case '&': return "&#38;";
    case '\'': return "&#39;";
    case '<': return "&#60;";
    case '>': return "&#62;";
    default: return {};
    }
}

// Replaces " & ' < > by numeric character references; every other byte is copied.
inline void append_escaped(std::string& out, std::string_view text) {
    // Runs without a character to replace, usually the whole value, are appended at once.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view reference = reference_for(text[i]);
        if (reference.empty()) continue;
        out.append(text.substr(run, i - run));
        out.append(reference);
        run = i + 1;
    }
    out.append(text.substr(run));
}

}  // namespace velmora::html
