// How large the log file may grow, how many rotated files are kept, and how often velmora
// looks whether the log's path still names the file it writes.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

struct LogRotation {
    // Once the file has reached this size, it is rotated before the next line goes in.
    std::uint64_t max_bytes = 10 * 1024 * 1024;
    // Rotated files kept: "<name>.1", the newest, to "<name>.<kept>".
    unsigned kept = 5;
    // The path is compared with the open file at most this often (before a line, or while
    // none comes); zero: before every line.
    std::chrono::milliseconds check_path_every{1000};
};

}  // namespace velmora
