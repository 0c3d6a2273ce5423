// A JSON reader for documents nested deeper than Boost.JSON's basic_parser can take: that
// parser recurses once per level, so its depth is bounded by the thread's stack. Here the
// brackets are followed with an explicit stack (one byte per open level), and only the
// scalars (strings, keys, numbers, literals) are read by basic_parser itself, so every
// scalar is checked, converted and reported exactly as in a whole-document parse, and an
// error has the same kind and the same offset.
//
// The handler sees the events of basic_parser's handler concept, with one difference: the
// element counts given to on_array_end and on_object_end are always 0 (counting them would
// need a size per open level).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace velmora::json_deep {

namespace json = boost::json;

// Where reading stopped: on success the bytes used (the value and the white space after
// it), on failure the offset of the error.
struct Outcome {
    json::error_code ec;
    std::size_t offset = 0;
};

namespace detail {

// Hands a scalar's events to the real handler; a string read in a key's place is a key.
template <class Handler>
struct ScalarRelay {
    static constexpr std::size_t max_object_size = Handler::max_object_size;
    static constexpr std::size_t max_array_size = Handler::max_array_size;
    static constexpr std::size_t max_key_size = Handler::max_key_size;
    static constexpr std::size_t max_string_size = Handler::max_string_size;
    // A key is read here as a string, under the string's limit.
    static_assert(Handler::max_key_size == Handler::max_string_size);

    explicit ScalarRelay(Handler& h) : handler(h) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    // Never reached: brackets are not handed to the scalar reader.
    bool on_array_begin(json::error_code&) { return false; }
    bool on_array_end(std::size_t, json::error_code&) { return false; }
    bool on_object_begin(json::error_code&) { return false; }
    bool on_object_end(std::size_t, json::error_code&) { return false; }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return false; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return false; }

    bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
        return is_key ? handler.on_key_part(s, n, ec) : handler.on_string_part(s, n, ec);
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        return is_key ? handler.on_key(s, n, ec) : handler.on_string(s, n, ec);
    }
    bool on_number_part(json::string_view s, json::error_code& ec) { return handler.on_number_part(s, ec); }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) { return handler.on_int64(i, s, ec); }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) { return handler.on_uint64(u, s, ec); }
    bool on_double(double d, json::string_view s, json::error_code& ec) { return handler.on_double(d, s, ec); }
    bool on_bool(bool b, json::error_code& ec) { return handler.on_bool(b, ec); }
    bool on_null(json::error_code& ec) { return handler.on_null(ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    Handler& handler;
    bool is_key = false;
};

inline bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace detail

// Reads one document from text, as basic_parser::write_some(false, ...) would with no depth
// limit. The caller checks for data after the document, as with basic_parser.
template <class Handler>
Outcome read(std::string_view text, Handler& handler) {
    json::basic_parser<detail::ScalarRelay<Handler>> scalars(json::parse_options{}, handler);
    std::vector<char> open;  // '{' or '[' for every level not yet closed
    enum class Expect { value, value_or_close, key_or_close, key, colon, comma_or_close };
    Expect expect = Expect::value;
    std::size_t p = 0;
    json::error_code ec;
    const auto fail = [&](json::error e, std::size_t at) {
        ec = e;
        return Outcome{ec, at};
    };
    const auto scalar = [&](bool is_key) {
        scalars.reset();
        scalars.handler().is_key = is_key;
        const std::size_t used = scalars.write_some(false, text.data() + p, text.size() - p, ec);
        p += used;
        return !ec;
    };
    // After a value: the end of the document, or the next element of the enclosing level.
    const auto value_done = [&] { expect = Expect::comma_or_close; };

    if (!handler.on_document_begin(ec)) return Outcome{ec, 0};
    while (true) {
        while (p < text.size() && detail::is_white_space(text[p])) ++p;
        if (expect == Expect::comma_or_close && open.empty()) break;
        if (p == text.size()) return fail(json::error::incomplete, p);
        const char c = text[p];
        switch (expect) {
        case Expect::value:
        case Expect::value_or_close:
            if (c == ']' && expect == Expect::value_or_close) {
                if (!handler.on_array_end(0, ec)) return Outcome{ec, p};
                open.pop_back();
                ++p;
                value_done();
            } else if (c == '{' || c == '[') {
                const bool object = c == '{';
                if (!(object ? handler.on_object_begin(ec) : handler.on_array_begin(ec))) return Outcome{ec, p};
                open.push_back(c);
                ++p;
                expect = object ? Expect::key_or_close : Expect::value_or_close;
            } else {
                if (!scalar(false)) return Outcome{ec, p};
                value_done();
            }
            break;
        case Expect::key_or_close:
        case Expect::key:
            if (c == '}' && expect == Expect::key_or_close) {
                if (!handler.on_object_end(0, ec)) return Outcome{ec, p};
                open.pop_back();
                ++p;
                value_done();
            } else if (c != '"') {
                return fail(json::error::syntax, p);
            } else {
                if (!scalar(true)) return Outcome{ec, p};
                expect = Expect::colon;
            }
            break;
        case Expect::colon:
            if (c != ':') return fail(json::error::syntax, p);
            ++p;
            expect = Expect::value;
            break;
        case Expect::comma_or_close: {
            const bool object = open.back() == '{';
            if (c == ',') {
                ++p;
                expect = object ? Expect::key : Expect::value;
            } else if (c == (object ? '}' : ']')) {
                if (!(object ? handler.on_object_end(0, ec) : handler.on_array_end(0, ec))) return Outcome{ec, p};
                open.pop_back();
                ++p;
                value_done();
            } else {
                return fail(json::error::syntax, p);
            }
            break;
        }
        }
    }
    if (!handler.on_document_end(ec)) return Outcome{ec, p};
    return Outcome{ec, p};
}

}  // namespace velmora::json_deep
