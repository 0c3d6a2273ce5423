// How large the log file may grow and how many rotated files are kept.
#pragma once

#include <cstdint>

namespace velmora {

struct LogRotation {
    // Once the file has reached this size, it is rotated before the next line goes in.
    std::uint64_t max_bytes = 10 * 1024 * 1024;
    // Rotated files kept: "<name>.1", the newest, to "<name>.<kept>".
    unsigned kept = 5;
};

}  // namespace velmora
