// Settings: command-line flag, then configuration-file key, then built-in default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"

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

struct LoadedConfig {
    Config config;
    std::optional<std::filesystem::path> file;  // the file that was read, if any
};

// Finds and reads the configuration file, then merges it with the flags.
Result<LoadedConfig> load(const Cli& cli);

// The explicit path unchanged (not checked), else the first regular file of "velmora.hjson",
// "../conf/velmora.hjson", "/ostrel/conf/velmora.hjson" (relative to the working directory).
std::optional<std::filesystem::path> resolve_config_path(const std::optional<std::string>& explicit_path);

// Fails with "cannot read config file {path}" or "cannot parse config file {path}", the
// cause (with its line and column for a parse error) below it.
Result<FileConfig> load_file_config(const std::filesystem::path& path);

// The sender program to run: the configured path verbatim, else the first of the known
// install locations that exists, else the bare name for the system's program search.
std::filesystem::path resolve_zentavo(const std::string& configured);

}  // namespace velmora
