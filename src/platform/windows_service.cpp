#include "platform/windows_service.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cwchar>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <tlhelp32.h>

namespace velmora::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the start looks whether the signal watcher is in place, and how long at most: past
// that the service is reported running all the same (a watcher that could not take the signal
// leaves only the quit file, as by hand).
constexpr milliseconds watcher_poll{50};
constexpr std::chrono::seconds watcher_wait{25};
// How often a stop under way advances its checkpoint, and for how long: a body that takes
// longer than that is left to the manager's own limit.
constexpr milliseconds stop_checkpoint_every{2000};
constexpr std::chrono::seconds stop_checkpoints_for{60};

struct ProcessEntry {
    DWORD parent = 0;
    std::wstring image;
};

// One process's parent and image name from a snapshot of the process list: no handle to the
// parent is needed, which a service's own account may not be given for services.exe.
std::optional<ProcessEntry> find_process(HANDLE snapshot, DWORD id) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == id) return ProcessEntry{entry.th32ParentProcessID, entry.szExeFile};
    }
    return std::nullopt;
}

using SignalHandler = void (*)(int);

// The C runtime's SIGTERM slot can only be read by swapping it. While it holds SIG_IGN (a
// SIGTERM then does nothing) the previous handler is put back, unless the slot was set
// meanwhile (the signal watcher taking the signal, or the runtime dropping it): then that stays.
// Only this module raises SIGTERM on Windows, so the swap loses no signal.
void put_back(SignalHandler previous) {
    const auto meanwhile = std::signal(SIGTERM, previous);
    if (meanwhile != SIG_IGN) std::signal(SIGTERM, meanwhile);
}

bool is_handler(SignalHandler handler) { return handler != SIG_ERR && handler != SIG_DFL && handler != SIG_IGN; }

// Whether a handler (the signal watcher's) is in the slot.
bool signal_watcher_in_place() {
    const auto handler = std::signal(SIGTERM, SIG_IGN);
    if (handler == SIG_ERR) return false;
    put_back(handler);
    return is_handler(handler);
}

// SIGTERM for the signal watcher, as raise() delivers it, but never to the default action:
// raise() with no handler in the slot (before the watcher has taken the signal, or after the
// runtime has dropped it at the very end of a stop begun otherwise) would end the process at
// once with status 3, skipping the closing page and the exit status. So the handler is taken
// out of the slot and called here. (The watcher's handler puts itself back as it runs, as the C
// runtime's one-shot signals need.) False when no handler was there.
bool deliver_termination() {
    const auto handler = std::signal(SIGTERM, SIG_IGN);
    if (handler == SIG_ERR) return false;
    if (!is_handler(handler)) {
        put_back(handler);
        return false;
    }
    handler(SIGTERM);
    put_back(handler);
    return true;
}

std::string_view control_note(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: return "service stop requested";
    case SERVICE_CONTROL_PRESHUTDOWN: return "service pre-shutdown requested: the system is shutting down";
    default: return "service shutdown requested: the system is shutting down";
    }
}

// What the service's threads share: the handler's stop request, the body's end, and the status
// last reported. Lives on the service's main thread, which outlives the other two.
class Service {
public:
    explicit Service(ServiceNote note) : note_(note) {}

    bool register_handler() {
        handle_ = RegisterServiceCtrlHandlerExW(L"velmora", &Service::handler, this);
        return handle_ != nullptr;
    }

    // The whole life of the service, on its main thread.
    void run(ServiceBody body) {
        report(SERVICE_START_PENDING, 0, service_start_wait_hint_ms);
        if (const DWORD failed = enter_program_folder()) {
            report_stopped(failed, 0);
            return;
        }
        std::thread worker;
        try {
            worker = std::thread([this, body] { finish(body()); });
        } catch (const std::system_error&) {
            report_stopped(ERROR_NOT_ENOUGH_MEMORY, 0);
            return;
        }
        wait_for_watcher();
        wait_for_stop();
        worker.join();
        const int status = *exit_status_;
        if (status == 0) {
            report_stopped(NO_ERROR, 0);
        } else {
            report_stopped(ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(status));
        }
    }

private:
    static DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID context) {
        auto& service = *static_cast<Service*>(context);
        switch (control) {
        case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_PRESHUTDOWN:
        case SERVICE_CONTROL_SHUTDOWN: {
            // The work is the main thread's: the handler runs on the dispatcher's thread, which
            // must answer the manager at once.
            const std::lock_guard lock(service.mutex_);
            if (!service.control_) service.control_ = control;
            service.changed_.notify_all();
            return NO_ERROR;
        }
        default: return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }

    // Services start in the system folder; velmora's relative places are its own folder's.
    static DWORD enter_program_folder() {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (length == 0) return GetLastError();
            if (length < path.size()) {
                path.resize(length);
                break;
            }
            if (path.size() >= 32'768) return ERROR_FILENAME_EXCED_RANGE;
            path.resize(path.size() * 2);
        }
        const auto slash = path.find_last_of(L"\\/");
        if (slash == std::wstring::npos) return ERROR_BAD_PATHNAME;
        path.resize(slash == 2 && path[1] == L':' ? slash + 1 : slash);  // C:\velmora.exe: C:\ itself
        return SetCurrentDirectoryW(path.c_str()) ? NO_ERROR : GetLastError();
    }

    void finish(int status) {
        const std::lock_guard lock(mutex_);
        exit_status_ = status;
        changed_.notify_all();
    }

    // START_PENDING until the body's watcher can take a stop (or the body has ended), then
    // RUNNING.
    void wait_for_watcher() {
        const auto until = Clock::now() + watcher_wait;
        std::unique_lock lock(mutex_);
        while (!exit_status_ && !signal_watcher_in_place() && Clock::now() < until) {
            changed_.wait_for(lock, watcher_poll);
        }
        if (exit_status_) return;
        lock.unlock();
        report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN, 0);
    }

    // Until the body ends: on the first stop control, the note, SIGTERM and STOP_PENDING with a
    // checkpoint every few seconds while it lasts.
    void wait_for_stop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return exit_status_ || control_; });
        if (exit_status_) return;
        const DWORD control = *control_;
        lock.unlock();
        note_(control_note(control));
        report(SERVICE_STOP_PENDING, 0, service_stop_wait_hint_ms);
        // No handler: the body is past its watcher and ends by itself.
        (void)deliver_termination();
        const auto until = Clock::now() + stop_checkpoints_for;
        lock.lock();
        while (!changed_.wait_for(lock, stop_checkpoint_every, [this] { return exit_status_.has_value(); })) {
            if (Clock::now() >= until) {
                changed_.wait(lock, [this] { return exit_status_.has_value(); });
                break;
            }
            lock.unlock();
            report(SERVICE_STOP_PENDING, 0, service_stop_wait_hint_ms);
            lock.lock();
        }
    }

    void report(DWORD state, DWORD accepted, DWORD wait_hint) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted = accepted;
        status.dwWin32ExitCode = NO_ERROR;
        // A pending state counts its own steps from 1; the others carry none.
        const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        checkpoint_ = !pending ? 0 : state == reported_state_ ? checkpoint_ + 1 : 1;
        reported_state_ = state;
        status.dwCheckPoint = checkpoint_;
        status.dwWaitHint = wait_hint;
        (void)SetServiceStatus(handle_, &status);
    }

    void report_stopped(DWORD win32_exit_code, DWORD service_exit_code) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwWin32ExitCode = win32_exit_code;
        status.dwServiceSpecificExitCode = service_exit_code;
        (void)SetServiceStatus(handle_, &status);
    }

    ServiceNote note_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    // Only the main thread reports, so these need no lock.
    DWORD reported_state_ = 0;
    DWORD checkpoint_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<DWORD> control_;
    std::optional<int> exit_status_;
};

}  // namespace

bool started_by_service_manager() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool service = false;
    if (const auto self = find_process(snapshot, GetCurrentProcessId())) {
        if (const auto parent = find_process(snapshot, self->parent)) {
            service = _wcsicmp(parent->image.c_str(), L"services.exe") == 0;
        }
    }
    CloseHandle(snapshot);
    return service;
}

namespace detail {

void serve(ServiceBody body, ServiceNote note) {
    Service service(note);
    // Without a status handle there is nobody to report to: the manager ends a service that
    // never reports.
    if (!service.register_handler()) return;
    service.run(body);
}

std::optional<int> dispatch(LPSERVICE_MAIN_FUNCTIONW main) {
    // For a service of its own process the manager ignores the name.
    wchar_t name[] = L"velmora";
    const SERVICE_TABLE_ENTRYW table[] = {{name, main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return std::nullopt;
    // The body's exit status went to the manager with SERVICE_STOPPED.
    return 0;
}

}  // namespace detail

}  // namespace velmora::platform
