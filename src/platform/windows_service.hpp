// velmora.exe as a Windows service: what the service control manager needs from a program it
// starts, around the same body a start by hand runs. Windows only (compiled there alone).
//
// A start by hand or by a task is told apart from the manager's start by the parent process,
// which for a service is the system folder's services.exe: one snapshot of the process list,
// about a millisecond, and no connection attempt that a hand start would have to wait out. (A
// flag in the service's command line would do as well, but it would be one more option of
// velmora's command line that a user could also type.)
//
// As a service, the body runs on a thread of its own in velmora.exe's folder (a service starts
// in the system folder, and the quit file and the configuration search are relative), while the
// service's main thread reports to the manager:
// - START_PENDING until the body's signal watcher has taken SIGTERM, then RUNNING with stop,
//   pre-shutdown and shutdown accepted: a stop that comes sooner could not be delivered;
// - on the first of those controls, one note naming it, STOP_PENDING with checkpoints, and
//   SIGTERM for the signal watcher, which runs the orderly stop of Ctrl-C;
// - when the body returns, STOPPED with its exit status: 0 as NO_ERROR, any other as a
//   service-specific code, so that recovery actions (with the failure flag set) act on a fault
//   exit and not on an orderly stop.
#pragma once

#include <optional>
#include <string_view>

#include <windows.h>

namespace velmora::platform {

// Runs the program and returns its exit status.
using ServiceBody = int (*)();
// One line for the log (the platform layer does not log).
using ServiceNote = void (*)(std::string_view message);

// Whether the service control manager started this process (its parent is services.exe).
bool started_by_service_manager();

// The service's wait hints: for the start, and for each step of the stop. The stop's is longer
// than the panel's closing wait (10 s) plus a sender run's limit (5 s) plus the log's flush.
inline constexpr DWORD service_start_wait_hint_ms = 30'000;
inline constexpr DWORD service_stop_wait_hint_ms = 20'000;

namespace detail {
void serve(ServiceBody body, ServiceNote note);
std::optional<int> dispatch(LPSERVICE_MAIN_FUNCTIONW main);

// The service table's entry point takes no context of its own: the body and the note are
// template arguments, so that nothing is kept in a global.
template <ServiceBody body, ServiceNote note>
void WINAPI service_main(DWORD, LPWSTR*) {
    serve(body, note);
}
}  // namespace detail

// Connects to the service control manager and runs the body as the service until it returns;
// then the status to exit with. Absent when this process is not a service after all (the
// manager refused the connection): the caller then runs the body as by hand.
template <ServiceBody body, ServiceNote note>
std::optional<int> run_as_service() {
    return detail::dispatch(&detail::service_main<body, note>);
}

}  // namespace velmora::platform
