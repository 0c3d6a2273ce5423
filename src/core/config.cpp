#include "core/config.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/hjson.hpp"
#include "core/port.hpp"
#include "core/utf8.hpp"

namespace velmora {

namespace {

// A setting's value in the text form. Texts are quoted; control characters, C0, DEL and C1
// alike, become an escape of their code point so that a log line never carries raw terminal
// controls.
std::string shown(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    out += '"';
    return out;
}

std::string accepted_keys() {
    std::string list;
    for_each_setting([&](const auto& setting) {
        if (!list.empty()) list += ", ";
        list += setting.key;
    });
    return list;
}

std::string described(const hjson::Value& value) {
    switch (value.kind) {
    case hjson::Kind::Number:
        return value.number.is_integer ? fmt::format("{}", value.number.integer)
                                       : fmt::format("{}", value.number.value);
    case hjson::Kind::Array:
    case hjson::Kind::Object: return fmt::format("an {}", hjson::kind_name(value.kind));
    case hjson::Kind::String: return fmt::format("the string \"{}\"", value.string);
    default: return fmt::format("a {}", hjson::kind_name(value.kind));
    }
}

// For port: "80" the message says that key 'port' takes an integer, found the string "80", then
// gives the value's position.
Error value_error(const hjson::Member& member, std::string_view expected) {
    return Error(fmt::format("key '{}' takes {}, found {} at {}", member.key, expected, described(member.value),
                             hjson::describe(member.value.position)));
}

// The field's type selects the overload. Nothing is converted, so a number given for a text
// setting is an error.
Status take_value(const hjson::Member& member, std::optional<std::string>& field) {
    if (!member.value.is(hjson::Kind::String)) return value_error(member, "a string");
    field = member.value.string;
    return {};
}

Status take_value(const hjson::Member& member, std::optional<std::uint16_t>& field) {
    const hjson::Number& number = member.value.number;
    // Another kind, a fraction and an integer that port_from_integer turns down all end as nullopt
    // and share the one error below.
    const auto port = member.value.is(hjson::Kind::Number) && number.is_integer ? port_from_integer(number.integer)
                                                                                : std::nullopt;
    if (!port) return value_error(member, fmt::format("an integer from 0 to {}", max_port));
    field = *port;
    return {};
}

// The root is an object: the reader was asked for one.
Result<FileConfig> file_config_from(const hjson::Value& root) {
    FileConfig file;
    std::vector<std::string_view> seen;
    for (const auto& member : root.object) {
        // Checked before the value is looked at, and null members are recorded too, so a key set
        // to null and then given again is still a repeat.
        if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) {
            return Error(fmt::format("repeated key '{}' at {}", member.key, hjson::describe(member.position)));
        }
        bool known = false;
        Status taken;
        // The visit cannot stop early: return only skips to the next setting, so the outcome
        // leaves the lambda through known and taken.
        for_each_setting([&](const auto& setting) {
            if (member.key != setting.key) return;
            known = true;
            if (!member.value.is(hjson::Kind::Null)) taken = take_value(member, setting.field(file));
        });
        if (!known) {
            return Error(fmt::format("unknown key '{}' at {} (accepted keys: {})", member.key,
                                     hjson::describe(member.position), accepted_keys()));
        }
        if (!taken) return std::move(taken).error();
        seen.push_back(member.key);
    }
    return file;
}

// Must stay declared above to_text: its generic lambda finds an overload for a built-in type only
// if it is already visible there.
std::string shown(std::uint16_t number) { return fmt::format("{}", number); }

}  // namespace

Config Config::resolve(const Settings& flags, const Settings& file) {
    Config config;
    for_each_setting([&](const auto& setting) {
        auto& resolved = setting.field(config);
        // Tests presence, not content: a flag given as "" wins over the file's key.
        if (const auto& flag = setting.field(flags)) {
            resolved = *flag;
        } else if (const auto& key = setting.field(file)) {
            resolved = *key;
        } else {
            // The explicit conversion is needed because a std::string cannot be implicitly made
            // from the table's string_view; decltype yields a reference, which is stripped first.
            resolved = std::remove_reference_t<decltype(resolved)>(setting.fallback);
        }
    });
    return config;
}

Result<FileConfig> parse_file_config(std::string_view text) {
    // Positions of later errors count from after the mark, as an editor shows the file.
    auto root = hjson::parse(utf8::without_byte_order_mark(text), hjson::Root::Object);
    if (!root) return std::move(root).error();
    return file_config_from(*root);
}

std::vector<std::string> address_warnings(const Config& config) {
    const std::pair<std::string_view, const std::string&> addresses[] = {{"manager_url", config.manager_url},
                                                                         {"panel_host", config.panel_host}};
    std::vector<std::string> warnings;
    for (const auto& [key, value] : addresses) {
        const bool space = value.find_first_of(" \t\r\n\v\f") != std::string::npos;
        const bool hash = value.find('#') != std::string::npos;
        if (!space && !hash) continue;
        const std::string_view holds = space && hash ? "whitespace and a '#'" : space ? "whitespace" : "a '#'";
        warnings.push_back(fmt::format("{} {} holds {} and is used as it stands; in the configuration file a comment "
                                       "after an unquoted value is part of the value: quote the value or put the "
                                       "comment on its own line",
                                       key, shown(value), holds));
    }
    return warnings;
}

std::string to_text(const Config& config) {
    std::string fields;
    for_each_setting([&](const auto& setting) {
        if (!fields.empty()) fields += ", ";
        fields += fmt::format("{}: {}", setting.key, shown(setting.field(config)));
    });
    return fmt::format("Config {{ {} }}", fields);
}

}  // namespace velmora
