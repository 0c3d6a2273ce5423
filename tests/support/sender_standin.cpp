// Stands in for the panel sender: sender_standin HOST VAR TEXT.
//
// With SENDER_STANDIN_DIR set, every call appends one JSON line to calls.jsonl in that folder
// ({"host":..,"var":..,"text":..,"pid":..,"ppid":..}, the arguments exactly as received, the
// ids of its process and of the one that started it), then obeys the
// optional file "control" there, one key=value per line:
//   exit_code=N   exit with N
//   stderr=TEXT   write TEXT on standard error (\n, \t, \\ and \xHH escapes are decoded)
//   delay_ms=N    sleep that long before exiting
//   hang=1        sleep forever, once the other keys are done
//   flood_stdout=BYTES, flood_stderr=BYTES
//                 write that many bytes ('x') on standard output or error, after stderr=TEXT
//   linger_ms=N   before exiting, start a copy of itself that holds standard output and error
//                 open for N ms; the copy appends {"linger_pid":..,"parent":..} to
//                 lingering.jsonl when it starts and {"lingered_pid":..} to lingered.jsonl
//                 when it ends by itself
//   fail_var=N    apply all of the above only to the call whose VAR is N
// Without the variable it only exits with 0. A wrong number of arguments exits with 2.
// `sender_standin --linger N DIR` is the copy that linger_ms starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace {

struct Control {
    int exit_code = 0;
    std::string stderr_text;
    long delay_ms = 0;
    bool hang = false;
    long long flood_stdout = 0;
    long long flood_stderr = 0;
    long linger_ms = 0;
    std::string fail_var;
};

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        if (next == 'n') out.push_back('\n');
        else if (next == 't') out.push_back('\t');
        else if (next == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else out.push_back(next);
    }
    return out;
}

Control read_control(const std::string& path) {
    Control control;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "exit_code") control.exit_code = std::atoi(value.c_str());
        else if (key == "stderr") control.stderr_text = unescape(value);
        else if (key == "delay_ms") control.delay_ms = std::atol(value.c_str());
        else if (key == "hang") control.hang = value == "1";
        else if (key == "flood_stdout") control.flood_stdout = std::atoll(value.c_str());
        else if (key == "flood_stderr") control.flood_stderr = std::atoll(value.c_str());
        else if (key == "linger_ms") control.linger_ms = std::atol(value.c_str());
        else if (key == "fail_var") control.fail_var = value;
    }
    return control;
}

long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

void append_line(const std::string& file, const std::string& line) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << line << "\n";
}

void flood(std::FILE* stream, long long bytes) {
    static const std::string chunk(65536, 'x');
    while (bytes > 0) {
        const auto n = static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(chunk.size())));
        if (std::fwrite(chunk.data(), 1, n, stream) != n) return;  // the reader went away
        bytes -= static_cast<long long>(n);
    }
    std::fflush(stream);
}

// The helper a real sender might leave behind: it keeps the inherited standard output and
// error open and ends by itself.
int linger(long ms, const std::string& dir) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    append_line(dir + "/lingered.jsonl", "{\"lingered_pid\":" + std::to_string(process_id()) + "}");
    return 0;
}

#ifdef _WIN32
long start_lingering_copy(long ms, const std::string& dir) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length == 32768) return -1;
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), nullptr, 0);
    std::wstring wide_dir(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), wide_dir.data(), wide_size);
    std::wstring command = L"\"" + std::wstring(self, length) + L"\" --linger " + std::to_wstring(ms) + L" \"" +
                           wide_dir + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &created)) {
        return -1;
    }
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return static_cast<long>(created.dwProcessId);
}
#else
long start_lingering_copy(long ms, const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) _exit(linger(ms, dir));
    return static_cast<long>(pid);
}
#endif

#ifdef _WIN32
long parent_process_id() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    long parent = -1;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = static_cast<long>(entry.th32ParentProcessID);
    }
    CloseHandle(snapshot);
    return parent;
}
#else
long parent_process_id() { return static_cast<long>(getppid()); }
#endif

int run(const std::vector<std::string>& args) {
    if (args.size() == 4 && args[1] == "--linger") return linger(std::atol(args[2].c_str()), args[3]);
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: sender_standin HOST VAR TEXT (got %d arguments)\n",
                     static_cast<int>(args.size()) - 1);
        return 2;
    }
    const char* dir_env = std::getenv("SENDER_STANDIN_DIR");
    if (dir_env == nullptr || *dir_env == '\0') return 0;
    const std::string dir = dir_env;
    {
        std::ofstream calls(dir + "/calls.jsonl", std::ios::binary | std::ios::app);
        calls << "{\"host\":" << json_string(args[1]) << ",\"var\":" << json_string(args[2])
              << ",\"text\":" << json_string(args[3]) << ",\"pid\":" << process_id()
              << ",\"ppid\":" << parent_process_id() << "}\n";
    }
    const Control control = read_control(dir + "/control");
    if (!control.fail_var.empty() && control.fail_var != args[2]) return 0;
#ifdef _WIN32
    // The bytes as given, no CR added.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    if (!control.stderr_text.empty()) {
        std::fwrite(control.stderr_text.data(), 1, control.stderr_text.size(), stderr);
        std::fflush(stderr);
    }
    if (control.flood_stderr > 0) flood(stderr, control.flood_stderr);
    if (control.flood_stdout > 0) flood(stdout, control.flood_stdout);
    if (control.linger_ms > 0) {
        const long pid = start_lingering_copy(control.linger_ms, dir);
        append_line(dir + "/lingering.jsonl",
                    "{\"linger_pid\":" + std::to_string(pid) + ",\"parent\":" + std::to_string(process_id()) + "}");
    }
    if (control.hang) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (control.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(control.delay_ms));
    return control.exit_code;
}

}  // namespace

#ifdef _WIN32
// The wide entry point, so that arguments arrive as the runtime split them, in full Unicode.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int wide_size = static_cast<int>(std::wcslen(argv[i]));
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], wide_size, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], wide_size, arg.data(), size, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
