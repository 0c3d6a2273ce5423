#include "app/app.hpp"

#ifdef _WIN32
#include <string_view>

#include "log/logging.hpp"
#include "platform/windows_service.hpp"

namespace {

// On Windows the command line is read from the process itself (GetCommandLineW), so the service
// needs no arguments of its own to hand on.
int run_from_process_command_line() { return velmora::run(0, nullptr); }

void log_service_note(std::string_view message) { velmora::log_info("{}", message); }

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    if (velmora::platform::started_by_service_manager()) {
        if (const auto status = velmora::platform::run_as_service<run_from_process_command_line, log_service_note>()) {
            return *status;
        }
    }
#endif
    return velmora::run(argc, argv);
}
