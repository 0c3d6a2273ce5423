// Starts a program the way Explorer does: from a GUI-subsystem parent without a console, with no
// creation flags. A console program started so gets a console of its own, and with it a console
// window, unless it is started with CREATE_NO_WINDOW.
//
//   gui_host <program> [arguments...]
//
// The exit status is the program's (124 when it had to be killed after 60 s without exiting, 125
// for failures of the host).
#include <windows.h>

#include <cstdio>
#include <string>

#include "command_line.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_host <program> [arguments...]\n", stderr);
        return 125;
    }
    std::wstring command_line = wine_hosts::command_line(argc - 1, argv + 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "gui_host: CreateProcessW failed: %lu\n", GetLastError());
        return 125;
    }
    CloseHandle(process.hThread);
    DWORD status = 124;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &status);
    } else {
        TerminateProcess(process.hProcess, 124);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
