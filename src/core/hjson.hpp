// A reader of the Hjson format into a generic value that remembers where each part was written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text_position.hpp"

namespace velmora::hjson {

using Position = TextPosition;
using velmora::describe;

struct Number {
    double value = 0.0;
    // Written without fraction or exponent and within the range of int64; `integer` holds it.
    bool is_integer = false;
    std::int64_t integer = 0;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    Position position;  // of the value's first character
    bool boolean = false;
    Number number;
    std::string string;
    std::vector<Value> array;
    std::vector<Member> object;  // document order; repeated keys are kept for the caller to judge

    bool is(Kind k) const { return kind == k; }
};

struct Member {
    std::string key;
    Position position;  // of the key's first character
    Value value;
};

// Arrays and objects nested deeper than this are rejected rather than risking the stack.
inline constexpr int max_depth = 128;

enum class Root { Any, Object };

// Parses a whole document (UTF-8). The root is an object, braces optional, or with Root::Any
// any other value; an empty document is an empty object. Errors end with
// " at line L, column C".
Result<Value> parse(std::string_view text, Root root = Root::Any);

// "null", "boolean", "number", "string", "array", "object"
std::string_view kind_name(Kind kind);

}  // namespace velmora::hjson
