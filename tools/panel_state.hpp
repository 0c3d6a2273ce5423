// The simulated panel's four lines, kept in a small text file that the sender runs update and
// the panel view reads. One line of the file per panel line; a backslash and the control
// characters are written as \\ and \xHH so that every text stays on its own line.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::tools {

inline constexpr std::size_t panel_lines = 4;
inline constexpr std::size_t panel_columns = 32;

using PanelLines = std::array<std::string, panel_lines>;

// ZENTAVO_SIM_STATE when set and not empty, else "zentavo-panel.txt" in the working directory.
std::filesystem::path default_state_path();

std::string encode_line(std::string_view text);
std::string decode_line(std::string_view stored);

// The lines as stored; a missing file is a dark panel. None when the file is there but cannot
// be read at the moment (it is being replaced, on Windows).
std::optional<PanelLines> read_panel(const std::filesystem::path& path);

// Replaces one line (index 0 to 3). Runs from several processes at once lose no line: the
// read-modify-write holds a lock file next to the state, and the new state replaces the old
// one by a rename, so a reader sees the old lines or the new ones, never a mix.
Status set_panel_line(const std::filesystem::path& path, std::size_t index, std::string_view text);

}  // namespace velmora::tools
