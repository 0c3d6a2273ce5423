/*
 * Builds the texts that tell why a piece of JSON did not fit: the found_ functions put a value
 * into words, field_mismatch joins that with what was expected, and Place::mismatch puts the
 * position and the record in front.
 */
#include "core/feed_text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <fmt/format.h>

#include "core/text_position.hpp"
#include "core/utf8.hpp"

namespace velmora::feed_text {

namespace {

std::string elements(std::size_t n) { return fmt::format("{} {}", n, n == 1 ? "element" : "elements"); }

}  // namespace

std::string found_null() { return "null"; }
std::string found_boolean(bool value) { return value ? "the boolean true" : "the boolean false"; }
std::string found_number(double value) { return fmt::format("the number {}", value); }
std::string found_number(std::int64_t value) { return fmt::format("the number {}", value); }
std::string found_number(std::uint64_t value) { return fmt::format("the number {}", value); }
std::string found_array(std::size_t n) { return "an array of " + elements(n); }
std::string found_object() { return "an object"; }

// Clipping comes before serializing, so the limit of 40 bytes applies to the raw text, and escapes
// can make the shown form longer.
std::string found_string(std::string_view text) {
    const std::string_view shown = utf8::clip_to_bytes(text, quoted_string_max_bytes);
    std::string quoted = boost::json::serialize(boost::json::string_view(shown.data(), shown.size()));
    // The dots go in front of the closing quote that serialize added: 50 letters show as the first
    // 40 and the dots, all inside the quotes.
    if (shown.size() < text.size()) quoted.insert(quoted.size() - 1, "...");
    return "the string " + quoted;
}

Error Place::mismatch(std::string_view detail) const {
    // An empty key stands for the document's root, so there is no path to print; a key without an
    // index is a single record, as in `plant: ...`.
    if (key.empty()) return Error(fmt::format("{}: {}", record, detail));
    if (index) return Error(fmt::format("{}[{}]: {}: {}", key, *index, record, detail));
    return Error(fmt::format("{}: {}: {}", key, record, detail));
}

std::string field_mismatch(std::string_view key, std::optional<std::size_t> element, std::string_view expected,
                           std::string_view found) {
    const std::string name = element ? fmt::format("field \"{}\" (element {})", key, *element)
                                     : fmt::format("field \"{}\"", key);
    return fmt::format("{}: expected {}, found {}", name, expected, found);
}

Error record_size_mismatch(const Place& place, std::size_t max_elements, bool exact, std::size_t found_elements) {
    const std::string record = fmt::format("{} with {}{}", place.record, exact ? "" : "at most ",
                                           elements(max_elements));
    // `sized` only views the local `record`, which is enough because mismatch formats the text
    // before this function returns.
    const Place sized{place.key, place.index, record};
    return sized.mismatch("found " + found_array(found_elements));
}

Error json_error(const boost::json::error_code& ec, std::string_view text, std::size_t offset) {
    return Error(fmt::format("{} at {}", ec.message(), describe(position_at(text, offset))));
}

}  // namespace velmora::feed_text
