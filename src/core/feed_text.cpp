#include "core/feed_text.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <fmt/format.h>

namespace velmora::feed_text {

namespace {

std::string elements(std::size_t n) { return fmt::format("{} {}", n, n == 1 ? "element" : "elements"); }

std::string position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_lf = before.rfind('\n');
    const std::string_view line_start = last_lf == std::string_view::npos ? before : before.substr(last_lf + 1);
    const auto characters = std::count_if(line_start.begin(), line_start.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return fmt::format("line {}, column {}", line, characters + 1);
}

}  // namespace

std::string found_null() { return "null"; }
std::string found_boolean(bool value) { return value ? "the boolean true" : "the boolean false"; }
std::string found_number(double value) { return fmt::format("the number {}", value); }
std::string found_number(std::int64_t value) { return fmt::format("the number {}", value); }
std::string found_number(std::uint64_t value) { return fmt::format("the number {}", value); }
std::string found_array(std::size_t n) { return "an array of " + elements(n); }
std::string found_object() { return "an object"; }

std::string found_string(std::string_view text) {
    std::size_t cut = text.size();
    bool clipped = false;
    if (cut > quoted_string_max_bytes) {
        cut = quoted_string_max_bytes;
        // Never in the middle of a character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        clipped = true;
    }
    std::string quoted = boost::json::serialize(boost::json::string_view(text.data(), cut));
    if (clipped) quoted.insert(quoted.size() - 1, "...");
    return "the string " + quoted;
}

Error Place::mismatch(std::string_view detail) const {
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
    const std::string record = fmt::format("{} with {}{}", place.record, exact ? "" : "at most ", elements(max_elements));
    const Place sized{place.key, place.index, record};
    return sized.mismatch("found " + found_array(found_elements));
}

Error json_error(const boost::json::error_code& ec, std::string_view text, std::size_t offset) {
    return Error(fmt::format("{} at {}", ec.message(), position_of(text, offset)));
}

}  // namespace velmora::feed_text
