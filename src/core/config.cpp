#include "core/config.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/hjson.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 5> file_keys = {"manager_url", "panel_host", "zentavo", "port", "log_path"};

// Control characters, C0, DEL and C1 alike, become an escape of their code point so that a
// log line never carries raw terminal controls.
std::string escaped_text(std::string_view text) {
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
    for (const auto key : file_keys) {
        if (!list.empty()) list += ", ";
        list += key;
    }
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

Error value_error(const hjson::Member& member, std::string_view expected) {
    return Error(fmt::format("key '{}' takes {}, found {} at {}", member.key, expected, described(member.value),
                             hjson::describe(member.value.position)));
}

Status take_text(const hjson::Member& member, std::optional<std::string>& field) {
    if (!member.value.is(hjson::Kind::String)) return value_error(member, "a string");
    field = member.value.string;
    return {};
}

Status take_port(const hjson::Member& member, std::optional<std::uint16_t>& field) {
    const hjson::Number& number = member.value.number;
    if (!member.value.is(hjson::Kind::Number) || !number.is_integer || number.integer < 0 || number.integer > 65535) {
        return value_error(member, "an integer from 0 to 65535");
    }
    field = static_cast<std::uint16_t>(number.integer);
    return {};
}

Status take_member(const hjson::Member& member, FileConfig& file) {
    if (member.value.is(hjson::Kind::Null)) return {};
    if (member.key == "manager_url") return take_text(member, file.manager_url);
    if (member.key == "panel_host") return take_text(member, file.panel_host);
    if (member.key == "zentavo") return take_text(member, file.zentavo);
    if (member.key == "port") return take_port(member, file.port);
    return take_text(member, file.log_path);
}

// The root is an object: the reader was asked for one.
Result<FileConfig> file_config_from(const hjson::Value& root) {
    FileConfig file;
    std::vector<std::string_view> seen;
    for (const auto& member : root.object) {
        if (std::find(file_keys.begin(), file_keys.end(), member.key) == file_keys.end()) {
            return Error(fmt::format("unknown key '{}' at {} (accepted keys: {})", member.key,
                                     hjson::describe(member.position), accepted_keys()));
        }
        if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) {
            return Error(fmt::format("repeated key '{}' at {}", member.key, hjson::describe(member.position)));
        }
        seen.push_back(member.key);
        if (auto status = take_member(member, file); !status) return std::move(status).error();
    }
    return file;
}

template <class T>
T first_present(const std::optional<T>& flag, const std::optional<T>& key, T fallback) {
    if (flag) return *flag;
    if (key) return *key;
    return fallback;
}

}  // namespace

Config Config::resolve(const Cli& cli, const FileConfig& file) {
    Config config;
    config.manager_url = first_present(cli.manager_url, file.manager_url, std::string(default_manager_url));
    config.panel_host = first_present(cli.panel_host, file.panel_host, std::string(default_panel_host));
    config.zentavo = first_present(cli.zentavo, file.zentavo, std::string());
    config.port = first_present(cli.port, file.port, default_port);
    config.log_path = first_present(cli.log_path, file.log_path, std::string(default_log_path));
    return config;
}

Result<FileConfig> parse_file_config(std::string_view text) {
    auto root = hjson::parse(text, hjson::Root::Object);
    if (!root) return std::move(root).error();
    return file_config_from(*root);
}

std::string to_text(const Config& config) {
    return fmt::format("Config {{ manager_url: {}, panel_host: {}, zentavo: {}, port: {}, log_path: {} }}",
                       escaped_text(config.manager_url), escaped_text(config.panel_host), escaped_text(config.zentavo),
                       config.port, escaped_text(config.log_path));
}

}  // namespace velmora
