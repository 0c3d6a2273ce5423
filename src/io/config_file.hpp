// Where the configuration file is found, and reading it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/error.hpp"

namespace velmora {

struct LoadedConfig {
    Config config;
    std::optional<std::filesystem::path> file;  // the file that was read, if any
};

// Finds and reads the configuration file (see resolve_config_path), then merges it with the
// settings given as flags.
Result<LoadedConfig> load(const std::optional<std::string>& explicit_path, const Settings& flags);

// The explicit path unchanged (not checked), else the first regular file of "velmora.hjson",
// "../conf/velmora.hjson", "/ostrel/conf/velmora.hjson" (relative to the working directory).
std::optional<std::filesystem::path> resolve_config_path(const std::optional<std::string>& explicit_path);

// Fails with "cannot read config file {path}" or "cannot parse config file {path}", the
// cause (with its line and column for a parse error) below it.
Result<FileConfig> load_file_config(const std::filesystem::path& path);

}  // namespace velmora
