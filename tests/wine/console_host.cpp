// Runs a program in a console of its own, as a user's command prompt would, and presses Ctrl-C
// in that console when asked to:
//
//   console_host <inherit|none> <trigger file> <program> [arguments...]
//
// inherit: the program gets this host's standard output and error (files, pipes), as from a
// redirected command line. console: it gets no standard handles and must find the console
// itself; what the console shows then is copied to this host's standard output at the end.
// Ctrl-C goes to the console each time the trigger file appears; the host removes the file
// once it has pressed, so that it can be made again for the next press. Once the program runs,
// the host makes "<trigger file>.started", so that a caller can tell a start that Wine failed
// (no console, no process: status 125 without that file) from the program's own end. The exit
// status is the program's (124 when it had to be killed after 15 minutes without exiting, 125
// for failures of the host); a status that is a Windows fault code, not an exit of the program's
// own, is also written on standard error, since a POSIX status keeps only its lowest byte.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "command_line.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fputs("usage: console_host <inherit|none> <trigger file> <program> [arguments...]\n", stderr);
        return 125;
    }
    const std::wstring mode = argv[1];
    const std::wstring trigger = argv[2];
    const HANDLE our_out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE our_err = GetStdHandle(STD_ERROR_HANDLE);

    // The console is the one Wine gives a program started from a terminal. AllocConsole would
    // start a conhost that needs a display; without one it delivers no Ctrl-C.
    if (!GetConsoleWindow()) {
        std::fputs("console_host: no console (start it from a terminal)\n", stderr);
        return 125;
    }
    // The Ctrl-C is for the program; the host stays to report its exit status. A handler, not
    // SetConsoleCtrlHandler(nullptr, TRUE): children would inherit that as "ignore Ctrl-C".
    SetConsoleCtrlHandler([](DWORD event) -> BOOL { return event == CTRL_C_EVENT; }, TRUE);

    std::wstring command_line = wine_hosts::command_line(argc - 3, argv + 3);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    BOOL inherit = FALSE;
    if (mode == L"inherit") {
        SetHandleInformation(our_out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(our_err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = our_out;
        startup.hStdError = our_err;
        inherit = TRUE;
    } else if (mode == L"none") {
        // Wine would otherwise hand the host's own standard handles to the program.
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
    } else {
        std::fputs("console_host: the mode is inherit or none\n", stderr);
        return 125;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "console_host: CreateProcessW failed: %lu\n", GetLastError());
        return 125;
    }
    CloseHandle(process.hThread);
    const HANDLE started = CreateFileW((trigger + L".started").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (started == INVALID_HANDLE_VALUE)
        std::fprintf(stderr, "console_host: cannot make the started file: %lu\n", GetLastError());
    else CloseHandle(started);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    DWORD waited = WAIT_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        waited = WaitForSingleObject(process.hProcess, 50);
        if (waited != WAIT_TIMEOUT) break;
        if (GetFileAttributesW(trigger.c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                std::fprintf(stderr, "console_host: GenerateConsoleCtrlEvent failed: %lu\n", GetLastError());
            if (!DeleteFileW(trigger.c_str()))
                std::fprintf(stderr, "console_host: cannot remove the trigger: %lu\n", GetLastError());
        }
    }
    DWORD status = 124;
    if (waited == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &status);
        if (status >= 0xC0000000) std::fprintf(stderr, "console_host: the program ended with status 0x%08lX\n", status);
    } else {
        TerminateProcess(process.hProcess, 124);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
