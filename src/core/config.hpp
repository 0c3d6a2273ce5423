// Settings: command-line flag, then configuration-file key, then built-in default; the
// configuration file's text and what it may say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora {

// VELMORA_VERSION comes from project(VERSION) in the top CMakeLists.txt.
inline constexpr std::string_view version_text = VELMORA_VERSION;

inline constexpr std::string_view default_manager_url = "http://127.0.0.1:7779/stream";
inline constexpr std::string_view default_panel_host = "192.168.10.50:100";
inline constexpr std::string_view default_zentavo = "";  // search the known install locations
inline constexpr std::uint16_t default_port = 7785;
inline constexpr std::string_view default_log_path = "/ostrel/log/velmora.log";

// The five settings' members, named once here for both of their forms below.
template <template <class> class Form>
struct SettingFields {
    Form<std::string> manager_url;
    Form<std::string> panel_host;
    Form<std::string> zentavo;
    Form<std::uint16_t> port{};  // so that no Config holds an indeterminate number
    Form<std::string> log_path;

    friend bool operator==(const SettingFields&, const SettingFields&) = default;
};

template <class T>
using Given = std::optional<T>;
template <class T>
using Resolved = T;

// The settings as the command line or the configuration file gives them: each absent unless
// given (a key set to null is not given).
using Settings = SettingFields<Given>;
using FileConfig = Settings;

// The settings in force.
struct Config : SettingFields<Resolved> {
    // Flag, then file key, then default; an empty text counts as given.
    static Config resolve(const Settings& flags, const Settings& file);
};

// Where a setting is written and what it falls back to.
template <class Default, class Field>
struct Setting {
    std::string_view key;         // in the configuration file, and in the text form of a Config
    std::string_view flag;        // on the command line
    std::string_view value_name;  // in the help, as <VALUE_NAME>
    std::string_view help;        // "{}" stands for the default
    Default fallback;
    Field field;  // the setting's member, of Settings and of Config alike
};
template <class Default, class Field>
Setting(std::string_view, std::string_view, std::string_view, std::string_view, Default, Field)
    -> Setting<Default, Field>;

// The five settings, in the order of the help and the text form. The file reader, the merge,
// the text form and the command line all go through this one table.
inline constexpr std::tuple setting_table{Setting{"manager_url", "--manager-url", "MANAGER_URL",
                                                  "Manager SSE feed URL [default: {}]", default_manager_url,
                                                  [](auto& fields) -> auto& {return fields.manager_url;
}  // namespace velmora
}
, Setting{"panel_host", "--panel-host", "PANEL_HOST", "Panel address as `host` or `host:port` [default: {}]",
          default_panel_host, [](auto& fields) -> auto& {return fields.panel_host;
}
}
, Setting{"zentavo", "--zentavo", "ZENTAVO",
          "Path to the `zentavo` sender binary; leave empty to search the known install locations and fall back "
          "to PATH",
          default_zentavo, [](auto& fields) -> auto& {return fields.zentavo;
}
}
, Setting{"port", "--port", "PORT", "Web server port [default: {}]", default_port,
          [](auto& fields) -> auto& {return fields.port;
}
}
, Setting{"log_path", "--log-path", "LOG_PATH", "Log file path, `-` for stderr only [default: {}]", default_log_path,
          [](auto& fields) -> auto& {return fields.log_path;
}
}
,
}
;

// Calls visit with each of the settings above, in their order.
template <class Visit>
constexpr void for_each_setting(Visit&& visit) {
    std::apply([&](const auto&... setting) { (visit(setting), ...); }, setting_table);
}

// One warning text for each address setting (manager_url, panel_host) that holds whitespace or a
// '#': in the configuration file a comment after an unquoted value is part of the value, which
// nothing else reports (the sender gets it as it stands, the URL fails to parse at every
// attempt). The values stay as given; the caller logs the texts.
std::vector<std::string> address_warnings(const Config& config);

// "Config { manager_url: \"...\", ... }", each text quoted and escaped.
std::string to_text(const Config& config);

// The configuration file's text (Hjson, its root an object of the keys above, each at most
// once; null counts as absent). Errors name the key and its line and column.
Result<FileConfig> parse_file_config(std::string_view text);

}  // namespace velmora
