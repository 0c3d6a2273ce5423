// The Windows command line for a program and its arguments, for the hosts that start velmora:
// quoted as velmora quotes its own children.
#pragma once

#include <string>
#include <vector>

#include "platform/windows_quoting.hpp"

namespace wine_hosts {

// argv[0] is the program.
inline std::wstring command_line(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    return velmora::platform::windows_command_line(argv[0], args);
}

}  // namespace wine_hosts
