// The wording of feed errors, shared by the decoder and by anything that must report a
// mismatch or a bad document in the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/error.hpp>

#include "core/error.hpp"

namespace velmora::feed_text {

// How a value that did not fit is shown: "null", "the boolean true", "the number 17",
// "the string \"x\"", "an array of 2 elements", "an object".
std::string found_null();
std::string found_boolean(bool value);
std::string found_number(double value);
std::string found_number(std::int64_t value);
std::string found_number(std::uint64_t value);
std::string found_string(std::string_view text);
std::string found_array(std::size_t elements);
std::string found_object();

// A string longer than this is shown clipped, so that a log line stays readable.
inline constexpr std::size_t quoted_string_max_bytes = 40;

// Where in the document a mismatch sits ("queue[2]", "plant"), and which record is read there.
// Only views: the path is spelled out when a mismatch is reported, not for every order read.
struct Place {
    std::string_view key;
    std::optional<std::size_t> index;
    std::string_view record;

    Error mismatch(std::string_view detail) const;
};

// `field "until_finished_s" (element 3): expected a number, found the string "300"`.
std::string field_mismatch(std::string_view key, std::optional<std::size_t> element, std::string_view expected,
                           std::string_view found);

// `struct BoardOrder with 4 elements: found an array of 3 elements` and its "at most" form.
Error record_size_mismatch(const Place& place, std::size_t max_elements, bool exact, std::size_t found_elements);

// The JSON reader's reason with the line and column (in characters) of the byte offset.
Error json_error(const boost::json::error_code& ec, std::string_view text, std::size_t offset);

}  // namespace velmora::feed_text
