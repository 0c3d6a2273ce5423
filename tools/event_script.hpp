// Replay files for the manager simulator: one JSON document per line, sent as one event each;
// blank lines and lines starting with "#" are skipped; "!close" ends every open stream;
// "!sleep N" waits N seconds (fractions allowed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::tools {

struct ScriptStep {
    enum class Kind { Event, Close, Sleep };
    Kind kind = Kind::Event;
    std::string data;      // Event: the line, sent as it stands
    double seconds = 0;    // Sleep
    std::size_t line = 0;  // 1-based line in the file, for messages
};

Result<std::vector<ScriptStep>> parse_script(std::string_view text);
Result<std::vector<ScriptStep>> load_script(const std::filesystem::path& path);

}  // namespace velmora::tools
