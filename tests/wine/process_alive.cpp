// Tells whether a Windows process is still running, for the tests that check that velmora ended
// the sender it started (Wine's tasklist lists nothing):
//
//   process_alive <pid>
//
// Exit status 0 while the process runs, 1 when there is no such process or it has ended, 2 for a
// bad argument.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    wchar_t* end = nullptr;
    const unsigned long pid = argc == 2 ? std::wcstoul(argv[1], &end, 10) : 0;
    if (pid == 0 || end == nullptr || *end != L'\0') return 2;
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return 1;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running ? 0 : 1;
}
