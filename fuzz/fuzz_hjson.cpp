// The Hjson reader. A document it accepts reads back as the same value from its JSON form
// (and, for an object, from that form without the outer braces); positions, and the
// position at the end of every error, lie inside the document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "check.hpp"
#include "core/hjson.hpp"
#include "core/utf8.hpp"

namespace {

namespace json = boost::json;
using namespace velmora;

// Characters per line, for checking positions.
std::vector<int> line_lengths(std::string_view text) {
    std::vector<int> lengths(1, 0);
    for (const char c : text) {
        if (c == '\n') {
            lengths.push_back(0);
        } else if (!utf8::is_continuation_byte(c)) {
            ++lengths.back();
        }
    }
    return lengths;
}

bool inside(const hjson::Position& p, const std::vector<int>& lines) {
    return p.line >= 1 && p.line <= static_cast<int>(lines.size()) && p.column >= 1 &&
           p.column <= lines[static_cast<std::size_t>(p.line - 1)] + 1;
}

void check_positions(const hjson::Value& v, const std::vector<int>& lines) {
    FUZZ_CHECK(inside(v.position, lines), hjson::describe(v.position));
    for (const auto& item : v.array) check_positions(item, lines);
    // A member carries two positions, its own and its value's, and both must be inside.
    for (const auto& member : v.object) {
        FUZZ_CHECK(inside(member.position, lines), member.key + " at " + hjson::describe(member.position));
        check_positions(member.value, lines);
    }
}

// Ignores positions: the same value written another way sits elsewhere.
bool same(const hjson::Value& a, const hjson::Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case hjson::Kind::Null: return true;
    case hjson::Kind::Bool: return a.boolean == b.boolean;
    // The double alone is not enough: 9007199254740992 and 9007199254740993 round to the same one
    // and differ only in the integer field.
    case hjson::Kind::Number:
        return a.number.value == b.number.value && a.number.is_integer == b.number.is_integer &&
               a.number.integer == b.number.integer;
    case hjson::Kind::String: return a.string == b.string;
    case hjson::Kind::Array:
        if (a.array.size() != b.array.size()) return false;
        for (std::size_t i = 0; i < a.array.size(); ++i) {
            if (!same(a.array[i], b.array[i])) return false;
        }
        return true;
    // Members are compared index by index, so their order counts; Boost.JSON keeps insertion
    // order, which lets the round trip preserve it.
    case hjson::Kind::Object:
        if (a.object.size() != b.object.size()) return false;
        for (std::size_t i = 0; i < a.object.size(); ++i) {
            if (a.object[i].key != b.object[i].key || !same(a.object[i].value, b.object[i].value)) return false;
        }
        return true;
    }
    return false;
}

// None when JSON cannot hold the value: Boost.JSON keeps one member per key.
std::optional<json::value> to_json(const hjson::Value& v) {
    switch (v.kind) {
    case hjson::Kind::Null: return json::value(nullptr);
    case hjson::Kind::Bool: return json::value(v.boolean);
    case hjson::Kind::Number:
        // Integers are passed on as integers so that large ones are written with their exact
        // digits.
        if (v.number.is_integer) return json::value(v.number.integer);
        return json::value(v.number.value);
    case hjson::Kind::String: return json::value(json::string_view(v.string.data(), v.string.size()));
    case hjson::Kind::Array: {
        json::array items;
        for (const auto& item : v.array) {
            auto converted = to_json(item);
            // A failure deep inside makes the whole document unconvertible, not just this item.
            if (!converted) return std::nullopt;
            items.push_back(std::move(*converted));
        }
        return json::value(std::move(items));
    }
    case hjson::Kind::Object: {
        json::object members;
        for (const auto& member : v.object) {
            auto converted = to_json(member.value);
            if (!converted) return std::nullopt;
            const json::string_view key(member.key.data(), member.key.size());
            // Checked before emplace, which would silently keep the first value: {a: 1, a: 2}
            // would then come back one member short and look like a reader error.
            if (members.contains(key)) return std::nullopt;
            members.emplace(key, std::move(*converted));
        }
        return json::value(std::move(members));
    }
    }
    return std::nullopt;
}

void check_reads_back(const hjson::Value& original, const std::string& text, const char* form) {
    // Root::Any serves both forms, so the reader must recognise an object without braces on its
    // own.
    const auto again = hjson::parse(text, hjson::Root::Any);
    FUZZ_CHECK(again.ok(), std::string(form) + " rejected: " + again.error().full_text() + "\n  " + text);
    FUZZ_CHECK(same(original, *again), std::string(form) + " reads as another value:\n  " + text);
}

// Errors end with " at line L, column C".
void check_error_position(const Error& error, const std::vector<int>& lines) {
    const std::string text = error.full_text();
    // Searches from the end, as the message may contain the same words earlier.
    const std::size_t at = text.rfind(" at line ");
    FUZZ_CHECK(at != std::string::npos, "error without a position: " + text);
    hjson::Position p{0, 0};
    char tail = '\0';
    const int fields = std::sscanf(text.c_str() + at, " at line %d, column %d%c", &p.line, &p.column, &tail);
    FUZZ_CHECK(fields == 2, "error without a position at its end: " + text);
    FUZZ_CHECK(inside(p, lines), "error outside the document: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto any = hjson::parse(text, hjson::Root::Any);
    const auto object = hjson::parse(text, hjson::Root::Object);

    // Asking for an object root only narrows what is accepted.
    if (object.ok()) {
        // If the object root accepts, the free root must accept with an equal value; if only the
        // free root accepts, the value must not be an object.
        FUZZ_CHECK(object->is(hjson::Kind::Object), "object root gave another kind");
        FUZZ_CHECK(any.ok() && same(*any, *object), "object root accepted what any root reads otherwise");
    } else if (any.ok()) {
        FUZZ_CHECK(!any->is(hjson::Kind::Object), "object root rejected an object: " + object.error().full_text());
    }

    // Positions count characters, which has a meaning only in valid UTF-8, so this comes before
    // line_lengths.
    if (!utf8::is_valid(text)) {
        FUZZ_CHECK(!any.ok(), "accepted text that is not UTF-8");
        return 0;
    }
    const std::vector<int> lines = line_lengths(text);
    if (!any.ok()) {
        check_error_position(any.error(), lines);
        if (!object.ok()) check_error_position(object.error(), lines);
        return 0;
    }
    check_positions(*any, lines);

    const auto as_json = to_json(*any);
    // Documents with a repeated key end here, after their positions were checked.
    if (!as_json) return 0;
    const std::string json_text = json::serialize(*as_json);
    check_reads_back(*any, json_text, "JSON form");
    // Dropping the first and last character turns {"a":1} into "a":1. An empty object is left out
    // because nothing would remain.
    if (any->is(hjson::Kind::Object) && !any->object.empty()) {
        check_reads_back(*any, json_text.substr(1, json_text.size() - 2), "braceless JSON form");
    }
    return 0;
}
