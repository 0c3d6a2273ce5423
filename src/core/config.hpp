// Settings: command-line flag, then configuration-file key, then built-in default; the
// configuration file's text and what it may say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace velmora {

// VELMORA_VERSION comes from project(VERSION) in the top CMakeLists.txt.
inline constexpr std::string_view version_text = VELMORA_VERSION;

inline constexpr std::string_view default_manager_url = "http://127.0.0.1:7779/stream";
inline constexpr std::string_view default_panel_host = "192.168.10.50:100";
inline constexpr std::uint16_t default_port = 7785;
inline constexpr std::string_view default_log_path = "/ostrel/log/velmora.log";

struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> manager_url;
    std::optional<std::string> panel_host;
    std::optional<std::string> zentavo;
    std::optional<std::uint16_t> port;
    std::optional<std::string> log_path;

    friend bool operator==(const Cli&, const Cli&) = default;
};

struct FileConfig {
    std::optional<std::string> manager_url;
    std::optional<std::string> panel_host;
    std::optional<std::string> zentavo;
    std::optional<std::uint16_t> port;
    std::optional<std::string> log_path;

    friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

struct Config {
    std::string manager_url;
    std::string panel_host;
    std::string zentavo;
    std::uint16_t port = default_port;
    std::string log_path;

    // Flag, then file key, then default; an empty text counts as given.
    static Config resolve(const Cli& cli, const FileConfig& file);

    friend bool operator==(const Config&, const Config&) = default;
};

// "Config { manager_url: \"...\", ... }", each text quoted and escaped.
std::string to_text(const Config& config);

// The configuration file's text (Hjson, its root an object of the keys above, each at most
// once; null counts as absent). Errors name the key and its line and column.
Result<FileConfig> parse_file_config(std::string_view text);

}  // namespace velmora
