#include "platform/console.hpp"

#ifdef _WIN32
#include <csignal>
#include <cstdint>
#include <cstdio>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <initializer_list>

#include <pthread.h>
#endif

namespace velmora::platform {

#ifdef _WIN32
namespace {

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The log lines on standard error carry ANSI colours, which a console shows as text unless asked.
void enable_colours(HANDLE handle) {
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode))
        SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Gives one standard stream the console at every layer a write can come through: the Win32
// handle, the runtime's descriptor and the FILE that stdio and iostreams write to.
void open_on_console(DWORD which, int fd, FILE* stream) {
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return;
    const int opened = _open_osfhandle(reinterpret_cast<std::intptr_t>(console), _O_BINARY);
    if (opened < 0) {
        CloseHandle(console);
        return;
    }
    if (opened != fd) {
        const bool moved = _dup2(opened, fd) == 0;
        _close(opened);
        if (!moved) return;
    }
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
#ifdef _UCRT
    std::freopen("CONOUT$", "w", stream);
#else
    // msvcrt leaves a stream it found without a handle on no descriptor at all (-2), and Wine's
    // freopen refuses such a stream: bind it to the descriptor directly.
    stream->_file = fd;
#endif
    std::clearerr(stream);
}

}  // namespace

void prepare_console() {
    // Fails when no parent has a console (a service, Explorer, a scheduled task): then the
    // program stays windowless and only the quit file stops it. Already attached (Wine hands its
    // console to windowless children too) is just as good.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
    // A redirected stream (file, pipe) is already valid and stays where it was sent.
    if (!usable(GetStdHandle(STD_OUTPUT_HANDLE))) open_on_console(STD_OUTPUT_HANDLE, 1, stdout);
    if (!usable(GetStdHandle(STD_ERROR_HANDLE))) open_on_console(STD_ERROR_HANDLE, 2, stderr);
    enable_colours(GetStdHandle(STD_ERROR_HANDLE));
}

void defer_interrupts() {}

void accept_interrupts() {}

// The signal watcher's handlers go with the runtime; without this the C runtime's defaults
// would end the process at a Ctrl-C, or a raise(SIGTERM) of a stop request, during the last
// steps.
void ignore_interrupts() {
    SetConsoleCtrlHandler(nullptr, TRUE);
    std::signal(SIGTERM, SIG_IGN);
}
#else
void prepare_console() {}

namespace {

void mask_interrupts(int how) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupt, stop);
    pthread_sigmask(how, &interrupt, nullptr);
}

}  // namespace

void defer_interrupts() { mask_interrupts(SIG_BLOCK); }

void accept_interrupts() { mask_interrupts(SIG_UNBLOCK); }

void ignore_interrupts() { mask_interrupts(SIG_BLOCK); }
#endif

}  // namespace velmora::platform
