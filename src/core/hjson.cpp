/*
 * Reads Hjson text into a tree of values that carry their source positions. The entry point checks
 * the encoding, then a recursive-descent parser walks the text once with a single cursor, and may
 * start over once when a root without braces does not read as an object. Its reading methods
 * return false on failure and leave the message in a shared slot, so callers just pass the false
 * upward until the root method turns the slot into the returned error. Containers, members and
 * values call each other, with a depth count bounding the recursion.
 */
#include "core/hjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace velmora::hjson {

namespace {

// The cast matters: where char is signed, the bytes of a non-ASCII character are negative and
// would count as white space. Every control character, NUL included, does count.
bool is_space(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_punctuator(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A printable form of one offending character for messages.
std::string shown(char c) {
    if (c == '\'') return "\"'\"";
    // Works on one byte, so the first byte of a multi-byte character is shown in hexadecimal, such
    // as 0xc3, and the message stays valid UTF-8.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        return fmt::format("character 0x{:02x}", static_cast<unsigned char>(c));
    }
    return fmt::format("'{}'", c);
}

// JSON's number grammar; anything else (leading zeros, "1.", hex, overflow to infinity) is
// left to be a quoteless string, as the format wants.
std::optional<Number> parse_number(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    if (i >= n || !is_digit(text[i])) return std::nullopt;
    // A leading zero must stand alone: for "007" the scan stops after the first 0, the end check
    // below fails, and the text stays a string.
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < n && is_digit(text[i])) ++i;
    }
    bool integral = true;
    if (i < n && text[i] == '.') {
        integral = false;
        ++i;
        if (i >= n || !is_digit(text[i])) return std::nullopt;
        while (i < n && is_digit(text[i])) ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        integral = false;
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= n || !is_digit(text[i])) return std::nullopt;
        while (i < n && is_digit(text[i])) ++i;
    }
    if (i != n) return std::nullopt;

    Number number;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + n, number.value);
    // The grammar above has no bound on size, so a text such as 1e999 passes it and is turned away
    // only here.
    if (ec != std::errc() || end != text.data() + n || !std::isfinite(number.value)) return std::nullopt;
    if (integral) {
        const auto [iend, iec] = std::from_chars(text.data(), text.data() + n, number.integer);
        // A whole number too large for the integer field still counts as a number: it keeps its
        // floating-point value, with is_integer false and integer 0. A text such as 1e3 is not
        // marked as an integer either, because of its exponent.
        number.is_integer = iec == std::errc() && iend == text.data() + n;
        if (!number.is_integer) number.integer = 0;
    }
    return number;
}

// One parse of one text. The methods share the cursor, the depth and the error slot; each starts
// reading at the cursor and, on success, leaves it just behind what it read.
class Parser {
public:
    // Records where each line begins, so that a position can be found by binary search instead of
    // counting line feeds again for every value.
    explicit Parser(std::string_view text) : text_(text) {
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') line_starts_.push_back(i + 1);
        }
    }

    // Text with nothing but white space and comments gives an empty object, since the braceless
    // reading accepts zero members. A text that opens with a bracket is read once, with no second
    // attempt.
    Result<Value> parse_root(Root expected) {
        Value root;
        if (!skip_white()) return take_error();
        if (ch() == '[' && expected == Root::Object) return root_not_object(Kind::Array);
        if (ch() == '{' || ch() == '[') {
            if (!value(root) || !expect_end()) return take_error();
            return root;
        }
        // Braces around the root object are optional. A text that does not read as an object
        // may still be a single value; when that is not wanted, or the text is not a value
        // either, the object's error is the more helpful one.
        const std::size_t start = at_;
        if (braceless_object(root) && expect_end()) return root;
        // Taking the error also empties the slot. Otherwise the second attempt could not record
        // its own, and root_not_object would return this one.
        Error object_error = take_error();
        at_ = start;
        // A failed attempt leaves its levels counted and its members in root, so both are reset
        // along with the cursor.
        depth_ = 0;
        root = Value();
        const bool quoteless_text = ch() != '"' && ch() != '\'';
        if (!value(root) || !expect_end()) return object_error;
        if (expected == Root::Any) return root;
        at_ = start;
        // Bare words are more likely a broken member than a wanted string: for "port" alone the
        // missing colon is reported, while 17 or a quoted "port" gets the message about the root's
        // kind.
        if (root.is(Kind::String) && quoteless_text) return object_error;
        return root_not_object(root.kind);
    }

private:
    // Needs an empty error slot, because fail keeps an earlier message.
    Error root_not_object(Kind kind) {
        fail(at_,
             fmt::format("the root must be an object, found {} {}", kind == Kind::Array ? "an" : "a", kind_name(kind)));
        return take_error();
    }

    bool at_end() const { return at_ >= text_.size(); }
    // Past the end this yields NUL, which lets callers compare characters without a bounds check.
    // NUL may also occur in the text, so the end itself must be tested with at_end.
    char ch() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    char peek() const { return at_ + 1 < text_.size() ? text_[at_ + 1] : '\0'; }

    Position position_of(std::size_t offset) const {
        const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - 1;
        const std::size_t limit = std::min(offset, text_.size());
        return {static_cast<int>(it - line_starts_.begin()) + 1, column_after(text_.substr(*it, limit - *it))};
    }

    // The first message wins: a caller further up cannot cover the precise cause with a vaguer
    // one. Returns false so that a method can report and give up in one statement.
    bool fail(std::size_t offset, std::string message) {
        if (!error_) error_ = Error(fmt::format("{} at {}", message, describe(position_of(offset))));
        return false;
    }

    Error take_error() {
        Error error = error_ ? std::move(*error_) : Error("invalid Hjson");
        error_.reset();
        return error;
    }

    // False means an unclosed block comment, not that nothing was skipped. Line comments stop
    // before their line feed, which the next round takes as white space.
    bool skip_white() {
        for (;;) {
            while (!at_end() && is_space(ch())) ++at_;
            if (ch() == '#' || (ch() == '/' && peek() == '/')) {
                while (!at_end() && ch() != '\n') ++at_;
            } else if (ch() == '/' && peek() == '*') {
                // Unlike some readers, an unclosed comment is not taken to run to the end:
                // that would silently drop the rest of the settings.
                const auto end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) return fail(at_, "unterminated block comment");
                at_ = end + 2;
            } else {
                return true;
            }
        }
    }

    bool expect_end() {
        if (!skip_white()) return false;
        if (!at_end()) return fail(at_, fmt::format("unexpected {} after the end of the document", shown(ch())));
        return true;
    }

    // Bounds the recursion, and with it the stack that nested input can use. The matching
    // decrement is made where a container closes.
    bool enter(std::size_t offset) {
        if (++depth_ > max_depth) return fail(offset, fmt::format("nesting deeper than {} levels", max_depth));
        return true;
    }

    // Skips leading white space itself, then records the position before choosing by the first
    // character, so errors found later can point at the value's start. Only here may a quoted
    // string be a multiline one.
    bool value(Value& out) {
        if (!skip_white()) return false;
        if (at_end()) return fail(at_, "end of input where a value was expected");
        out.position = position_of(at_);
        switch (ch()) {
        case '{': return object(out);
        case '[': return array(out);
        case '"':
        case '\'': out.kind = Kind::String; return quoted(out.string, true);
        default: return quoteless(out);
        }
    }

    bool array(Value& out) {
        const std::size_t start = at_;
        if (!enter(at_)) return false;
        out.kind = Kind::Array;
        ++at_;
        if (!skip_white()) return false;
        // Each round starts behind white space and at most one comma. A second comma therefore
        // reaches value() and is refused as a punctuator, so [1,,2] fails while [1,2,] is read.
        while (!at_end()) {
            if (ch() == ']') {
                ++at_;
                --depth_;
                return true;
            }
            Value item;
            if (!value(item)) return false;
            out.array.push_back(std::move(item));
            if (!skip_white()) return false;
            // Commas are optional; one trailing comma is allowed.
            if (ch() == ',') {
                ++at_;
                if (!skip_white()) return false;
            }
        }
        // Points at the opening bracket, since the end of the text would say little about which
        // array was left open.
        return fail(start, "unclosed array (missing ']')");
    }

    bool object(Value& out) {
        const std::size_t start = at_;
        if (!enter(at_)) return false;
        out.kind = Kind::Object;
        ++at_;
        if (!skip_white()) return false;
        while (!at_end()) {
            if (ch() == '}') {
                ++at_;
                --depth_;
                return true;
            }
            if (!member(out)) return false;
        }
        return fail(start, "unclosed object (missing '}')");
    }

    // Ends at the end of the text, not at a brace; a stray '}' is read as a key name and refused.
    // The caller has already skipped white space, so the position is that of the first key.
    bool braceless_object(Value& out) {
        if (!enter(at_)) return false;
        out.kind = Kind::Object;
        out.position = position_of(at_);
        while (!at_end()) {
            if (!member(out)) return false;
        }
        --depth_;
        return true;
    }

    // One "key: value" and the separator after it.
    bool member(Value& object) {
        Member m;
        m.position = position_of(at_);
        if (!key(m.key)) return false;
        if (!skip_white()) return false;
        if (ch() != ':') {
            if (at_end()) {
                return fail(at_, fmt::format("end of input where ':' was expected after the key '{}'", m.key));
            }
            return fail(at_, fmt::format("expected ':' after the key '{}' instead of {}", m.key, shown(ch())));
        }
        ++at_;
        if (!value(m.value)) return false;
        // Appended without a search for the same key, so duplicates are all kept, in source order.
        object.object.push_back(std::move(m));
        if (!skip_white()) return false;
        if (ch() == ',') {
            ++at_;
            if (!skip_white()) return false;
        }
        return true;
    }

    // Reads up to the colon but does not consume it. White space is allowed after an unquoted
    // name, not within it: "a : 1" passes, while "a b: 1" fails because the name grew from 1 to 2
    // characters after the first space.
    bool key(std::string& out) {
        if (ch() == '"' || ch() == '\'') return quoted(out, false);
        std::size_t space_at = std::string_view::npos;
        std::size_t name_length_at_space = 0;
        const auto missing_colon = [&] {
            // Quotes only the part before the first space, since what follows is probably the
            // value: "port 80 }" complains about the key 'port'.
            return fail(space_at, fmt::format("expected ':' after the key '{}'", out.substr(0, name_length_at_space)));
        };
        for (;;) {
            if (at_end()) {
                if (space_at != std::string_view::npos) return missing_colon();
                return fail(at_, "end of input while reading a key name");
            }
            const char c = ch();
            if (c == ':') {
                // A quoted key has returned earlier, so an empty name is refused only when it is
                // written without quotes.
                if (out.empty()) return fail(at_, "missing key name before ':' (write an empty key as \"\")");
                if (space_at != std::string_view::npos && name_length_at_space != out.size()) {
                    return fail(space_at, "whitespace in a key name (quote the key to include it)");
                }
                return true;
            }
            if (is_space(c)) {
                if (space_at == std::string_view::npos) {
                    space_at = at_;
                    name_length_at_space = out.size();
                }
            } else if (is_punctuator(c)) {
                if (space_at != std::string_view::npos) return missing_colon();
                return fail(at_, fmt::format("unexpected {} where a key name was expected (quote key names that "
                                             "contain {{}}[],: or whitespace)",
                                             shown(c)));
            } else {
                out += c;
            }
            ++at_;
        }
    }

    // A string in double or single quotes with JSON escapes; with `allow_multiline`, ''' opens
    // a multiline string.
    bool quoted(std::string& out, bool allow_multiline) {
        const std::size_t start = at_;
        const char quote = ch();
        ++at_;
        for (;;) {
            if (at_end()) return fail(start, "unterminated string");
            const char c = ch();
            if (c == quote) {
                ++at_;
                // The cursor is two past the start only when the string was empty, so a third
                // quote here completes an opening '''. A closing quote after any content is not
                // mistaken for one.
                if (allow_multiline && quote == '\'' && at_ == start + 2 && ch() == '\'') {
                    ++at_;
                    return multiline(out, start);
                }
                return true;
            }
            if (c == '\n' || c == '\r') {
                return fail(at_, "line break in a quoted string (write it as \\n or use a ''' string)");
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else {
                out += c;
                ++at_;
            }
        }
    }

    bool escape(std::string& out) {
        const std::size_t start = at_;
        ++at_;
        if (at_end()) return fail(start, "unterminated string");
        const char c = ch();
        ++at_;
        switch (c) {
        case '"': out += '"'; return true;
        case '\'': out += '\''; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail(start, fmt::format("invalid escape sequence '\\' followed by {}", shown(c)));
        }
        std::uint32_t unit = 0;
        if (!hex4(start, unit)) return false;
        // A low half may not come first. High halves are accepted only with a low one right behind
        // them, as a surrogate alone has no valid UTF-8 form.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(start, "unpaired surrogate in a \\u escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (ch() != '\\' || peek() != 'u') return fail(start, "unpaired surrogate in a \\u escape");
            at_ += 2;
            if (!hex4(start, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(start, "unpaired surrogate in a \\u escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append_code_point(out, unit);
        return true;
    }

    // Adds digits to what out already holds, so the caller must pass zero. At the end of the text
    // ch() gives NUL, which is no digit, so a short escape fails here too.
    bool hex4(std::size_t escape_start, std::uint32_t& out) {
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(ch());
            if (digit < 0) return fail(escape_start, "invalid \\u escape (four hexadecimal digits expected)");
            out = out * 16 + static_cast<std::uint32_t>(digit);
            ++at_;
        }
        return true;
    }

    // After '''. Each line loses as much leading whitespace as the opening ''' was indented;
    // a line break right after the opening and the one before the closing are dropped, and
    // so is every carriage return.
    bool multiline(std::string& out, std::size_t start) {
        // The width is taken from the opening quotes' own column, so text before them on the line,
        // such as a key, counts as well. With ''' in column 5, a line indented by 6 keeps 2
        // spaces.
        const int indent = position_of(start).column - 1;
        while (!at_end() && is_space(ch()) && ch() != '\n') ++at_;
        if (ch() == '\n') {
            ++at_;
            skip_indent(indent);
        }
        int quotes = 0;
        for (;;) {
            if (at_end()) return fail(start, "unterminated multiline string (missing ''')");
            const char c = ch();
            ++at_;
            if (c == '\'') {
                if (++quotes == 3) {
                    // Drops one line feed only, so a blank line before the closing quotes still
                    // leaves a line break. If the closing quotes stand deeper than the opening
                    // ones, the extra spaces follow the line feed and both stay.
                    if (!out.empty() && out.back() == '\n') out.pop_back();
                    return true;
                }
                continue;
            }
            // The one or two quotes held back were content after all and go in before the
            // character that ended their run.
            out.append(static_cast<std::size_t>(quotes), '\'');
            quotes = 0;
            if (c == '\n') {
                out += '\n';
                skip_indent(indent);
            } else if (c != '\r') {
                out += c;
            }
        }
    }

    // Stops early at a line feed or at text, so a line indented less than the opening loses just
    // the white space it has.
    void skip_indent(int indent) {
        while (indent-- > 0 && !at_end() && is_space(ch()) && ch() != '\n') ++at_;
    }

    // true, false, null, a number, or a quoteless string to the end of the line. A literal
    // may be followed on its line by a separator or a comment; a string takes them in.
    bool quoteless(Value& out) {
        const std::size_t start = at_;
        if (is_punctuator(ch())) {
            return fail(at_, fmt::format("unexpected {} where a value was expected (quote strings that begin "
                                         "with {{}}[],:)",
                                         shown(ch())));
        }
        // No literal contains any of the characters that may end one, so once a stop fails
        // every later one on the line would too.
        bool literal_possible = true;
        for (;;) {
            // Steps over the first character untested: value() has made sure there is one, and it
            // is neither white space nor the start of a comment. The stopping character is left
            // unread for the caller.
            ++at_;
            const char c = ch();
            const bool end_of_line = at_end() || c == '\n' || c == '\r';
            const bool may_end_literal = end_of_line || c == ',' || c == '}' || c == ']' || c == '#' ||
                                         (c == '/' && (peek() == '/' || peek() == '*'));
            if (!may_end_literal) continue;
            // "5, # five" stops at the comma with "5" and is a number. "5 apples, red" fails as a
            // literal there, so the scan goes on and the whole line becomes the string. Likewise
            // [a] on one line takes the bracket into the string.
            const std::string_view text = trim(text_.substr(start, at_ - start), is_space);
            if (literal_possible && literal(text, out)) return true;
            literal_possible = false;
            if (end_of_line) {
                out.kind = Kind::String;
                out.string = std::string(text);
                return true;
            }
        }
    }

    // Matches the whole trimmed text, case included, so "True" or "nullable" is left to become a
    // string.
    static bool literal(std::string_view text, Value& out) {
        if (text == "true" || text == "false") {
            out.kind = Kind::Bool;
            out.boolean = text == "true";
            return true;
        }
        if (text == "null") {
            out.kind = Kind::Null;
            return true;
        }
        if (auto number = parse_number(text)) {
            out.kind = Kind::Number;
            out.number = *number;
            return true;
        }
        return false;
    }

    // A view, so the caller's text must outlive the parser; the strings in the resulting tree are
    // copies.
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
    std::size_t at_ = 0;
    // Containers currently open; meaningful only while no attempt has failed.
    int depth_ = 0;
    std::optional<Error> error_;
};

}  // namespace

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    }
    // Reached only by a number outside the enumeration.
    return "value";
}

Result<Value> parse(std::string_view text, Root root) {
    // Checked once up front, so the parser can copy strings byte by byte and still produce valid
    // UTF-8. This error carries no line or column.
    if (!utf8::is_valid(text)) return Error("the text is not valid UTF-8");
    return Parser(text).parse_root(root);
}

}  // namespace velmora::hjson
