#include <array>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <windows.h>

#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/process_wait.hpp"
#include "platform/text.hpp"
#include "platform/windows_quoting.hpp"

namespace velmora::platform {
namespace {

using detail::error_code;
using PipeReader = asio::windows::stream_handle;
using ProcessWaiter = asio::windows::object_handle;

Error system_error(DWORD code) {
    return Error::from_code(std::error_code(static_cast<int>(code), std::system_category()));
}
Error last_error() { return system_error(GetLastError()); }

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

struct Pipe {
    OwnedHandle read;   // overlapped, velmora's end
    OwnedHandle write;  // synchronous and inheritable, the child's end
};

// Anonymous pipes cannot do overlapped I/O, so this is a named pipe with a name nobody else
// uses: a fresh random part, and FILE_FLAG_FIRST_PIPE_INSTANCE to refuse a name in use.
Result<Pipe> make_pipe() {
    std::random_device entropy;
    DWORD failure = ERROR_PIPE_BUSY;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring name = widen(fmt::format(R"(\\.\pipe\velmora-{}-{}-{:08x}{:08x})", GetCurrentProcessId(),
                                                    GetCurrentThreadId(), entropy(), entropy()));
        OwnedHandle read(CreateNamedPipeW(name.c_str(),
                                          PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                          1, 65536, 65536, 0, nullptr));
        if (read.get() == INVALID_HANDLE_VALUE) {
            failure = GetLastError();
            if (failure == ERROR_ACCESS_DENIED || failure == ERROR_PIPE_BUSY) continue;
            return system_error(failure);
        }
        SECURITY_ATTRIBUTES attributes = inheritable();
        OwnedHandle write(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &attributes, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (write.get() == INVALID_HANDLE_VALUE) return last_error();
        return Pipe{std::move(read), std::move(write)};
    }
    return system_error(failure);
}

Result<OwnedHandle> open_null_input() {
    SECURITY_ATTRIBUTES attributes = inheritable();
    OwnedHandle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (null.get() == INVALID_HANDLE_VALUE) return last_error();
    return null;
}

class AttributeList {
public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (initialised_) DeleteProcThreadAttributeList(get());
    }

    // Restricts inheritance to exactly these handles, whatever else is inheritable.
    Result<LPPROC_THREAD_ATTRIBUTE_LIST> inherit_only(std::array<HANDLE, 3>& handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) return last_error();
        initialised_ = true;
        if (!UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return last_error();
        }
        return get();
    }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

// A job that ends every process in it once its last handle closes, so that a sender still
// running ends with velmora however velmora ends (TerminateProcess included). The handle is
// not inheritable: no child can keep the job alive.
Result<OwnedHandle> make_kill_on_close_job() {
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) return last_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return last_error();
    }
    return job;
}

// A started child in a job of its own, its whole job terminated when this is destroyed unless
// the child was seen to exit: covers every early return, a thrown cancellation and a
// destroyed frame.
class Child {
public:
    Child(OwnedHandle process, OwnedHandle job) : process_(std::move(process)), job_(std::move(job)) {}
    Child(Child&& other) noexcept
        : process_(std::move(other.process_)),
          job_(std::move(other.job_)),
          exited_(std::exchange(other.exited_, true)) {}
    Child& operator=(Child&&) = delete;
    ~Child() { kill(); }

    HANDLE handle() const { return process_.get(); }

    // Once the child has exited: its status. A helper it left in its job may run on: the job
    // stops killing on close, so closing the handle leaves it alone.
    awaitable<detail::Collected> collect() {
        exited_ = true;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) co_return detail::Collected{last_error()};
        co_return detail::Collected{std::nullopt, ProcessOutcome::Kind::Exited, static_cast<std::uint32_t>(code)};
    }

    // The whole job, as POSIX kills the process group: a sender's own children would
    // otherwise keep the pipes open. Asynchronous: the process ends soon after, which
    // completes the waits on it.
    void kill() {
        if (!exited_) TerminateJobObject(job_.get(), 1);
    }

private:
    OwnedHandle process_;
    OwnedHandle job_;
    bool exited_ = false;
};

// A text that a system call writes into a buffer of the caller's, given the buffer and its
// size: it gives the length written, or the size needed when the buffer is too small, or 0 on
// failure. The size needed can grow between two calls (another thread changed the working
// directory), so it is asked for a few times.
template <class Fill>
Result<std::wstring> system_text(Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) return last_error();
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        text.resize(length);
    }
    return system_error(ERROR_INSUFFICIENT_BUFFER);
}

// The path as Windows reads it: absolute, "." and ".." resolved, the trailing dots and spaces
// of the name dropped.
Result<std::wstring> full_path(const std::wstring& path) {
    return system_text(
        [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
}

// The batch file itself, so that cmd.exe is never left to search for it and a missing one fails
// the start as a missing program does. A bare name is looked for in the working directory, then
// along PATH, as on a command line; one with a folder part is taken against the working
// directory.
Result<std::wstring> find_batch_file(const std::wstring& program) {
    auto found = program.find_first_of(L"\\/:") != std::wstring::npos ? full_path(program) : [&] {
        auto path = system_text(
            [](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
        const std::wstring places = L".;" + (path ? *path : std::wstring());
        return system_text([&](wchar_t* buffer, DWORD size) {
            return SearchPathW(places.c_str(), program.c_str(), nullptr, size, buffer, nullptr);
        });
    }();
    if (!found) return found;
    const DWORD attributes = GetFileAttributesW(found->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return system_error(ERROR_ACCESS_DENIED);
    return found;
}

// What CreateProcessW is given: the file to run (empty: its own search finds a bare name) and
// the command line. Windows would run a batch file through cmd.exe with the runtime's quoting
// alone, which leaves cmd.exe's own special characters in the arguments live; so a batch file
// is run through the system's cmd.exe explicitly, on a line quoted by cmd.exe's rules, and an
// argument that cannot be quoted safely fails the start.
struct Launch {
    std::wstring application;
    std::wstring command_line;
};

Result<Launch> launch_of(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const auto full = full_path(program.native());
    if (!windows_quoting::is_batch_file(std::wstring_view(full ? *full : program.native()))) {
        // No application name: the system's own search finds a bare program name.
        return Launch{{}, widen(windows_command_line(path_to_utf8(program), args))};
    }
    auto script = find_batch_file(program.native());
    if (!script) return std::move(script).error();
    auto system = system_text([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
    if (!system) return std::move(system).error().context("cannot find the system folder, where cmd.exe is");
    std::vector<std::wstring> wide_args;
    for (const auto& argument : args) wide_args.push_back(widen(argument));
    auto line = windows_quoting::batch_command_line(std::wstring_view(*script), wide_args);
    if (const auto* refused = std::get_if<windows_quoting::BatchRefusal>(&line)) {
        return Error(windows_quoting::describe(*refused));
    }
    return Launch{*system + L"\\cmd.exe", std::get<std::wstring>(std::move(line))};
}

// Created suspended and put in its job before it runs a single instruction, so that nothing
// it starts escapes the job. Assigning fails only where a job may not nest (before Windows 8)
// and velmora already runs in one: the start then fails with that reason rather than run a
// sender that could outlive velmora.
Result<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, HANDLE input,
                    HANDLE output, HANDLE error) {
    auto launch = launch_of(program, args);
    if (!launch) return std::move(launch).error();
    auto job = make_kill_on_close_job();
    if (!job) return std::move(job).error().context("cannot create the job object");

    std::array<HANDLE, 3> inherited{input, output, error};
    AttributeList attributes;
    auto list = attributes.inherit_only(inherited);
    if (!list) return std::move(list).error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    startup.lpAttributeList = *list;

    PROCESS_INFORMATION created{};
    if (!CreateProcessW(launch->application.empty() ? nullptr : launch->application.c_str(),
                        launch->command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &created)) {
        return last_error();
    }
    OwnedHandle thread(created.hThread);
    OwnedHandle process(created.hProcess);
    if (!AssignProcessToJobObject(job->get(), process.get())) {
        auto failure = last_error().context("cannot put the program in its job object");
        TerminateProcess(process.get(), 1);
        return failure;
    }
    Child child(std::move(process), std::move(*job));
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return last_error();
    return child;
}

template <class Object>
Result<Object> adopt(const Executor& executor, OwnedHandle handle) {
    Object object(executor);
    error_code ec;
    object.assign(handle.get(), ec);
    if (ec) return Error::from_code(ec);
    handle.release();
    return object;
}

awaitable<error_code> exited(ProcessWaiter& waiter) {
    auto [ec] = co_await waiter.async_wait(as_result);
    co_return ec;
}

}  // namespace

awaitable<Result<ProcessOutcome>> run_process(std::filesystem::path program, std::vector<std::string> args,
                                              RunLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    if (detail::holds_nul(program, args)) co_return Error("a NUL byte in the program or an argument");

    auto input = open_null_input();
    if (!input) co_return std::move(input).error();
    auto out_pipe = make_pipe();
    if (!out_pipe) co_return std::move(out_pipe).error();
    auto err_pipe = make_pipe();
    if (!err_pipe) co_return std::move(err_pipe).error();

    auto spawned = spawn(program, args, input->get(), out_pipe->write.get(), err_pipe->write.get());
    if (!spawned) co_return std::move(spawned).error();
    Child& child = *spawned;
    asio::steady_timer deadline(executor, limits.time);
    // The waiter gets a duplicate: the child guard keeps its own handle for the kill.
    HANDLE wait_handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), child.handle(), GetCurrentProcess(), &wait_handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        co_return last_error();
    }
    // Only the child may hold the write ends, or the reads would never see the end.
    input->reset();
    out_pipe->write.reset();
    err_pipe->write.reset();

    auto exit = adopt<ProcessWaiter>(executor, OwnedHandle(wait_handle));
    if (!exit) co_return std::move(exit).error();
    auto out = adopt<PipeReader>(executor, std::move(out_pipe->read));
    if (!out) co_return std::move(out).error();
    auto err = adopt<PipeReader>(executor, std::move(err_pipe->read));
    if (!err) co_return std::move(err).error();

    co_return co_await detail::supervise(
        deadline, child, *out, *err, [&] { return exited(*exit); }, limits);
}

}  // namespace velmora::platform
