#include <array>
#include <optional>
#include <random>
#include <utility>

#include <windows.h>

#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/process_wait.hpp"
#include "platform/text.hpp"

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
        OwnedHandle write(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &attributes,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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

// A started child, terminated when this is destroyed unless it was seen to exit: covers every
// early return, a thrown cancellation and a destroyed frame.
class Child {
public:
    explicit Child(HANDLE process) : process_(process) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    HANDLE handle() const { return process_.get(); }
    void mark_exited() { exited_ = true; }
    // Asynchronous: the process ends soon after, which completes the waits on it.
    void kill() {
        if (!exited_) TerminateProcess(process_.get(), 1);
    }

private:
    OwnedHandle process_;
    bool exited_ = false;
};

Result<OwnedHandle> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, HANDLE input,
                          HANDLE output, HANDLE error) {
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

    // No application name: the system's own search finds a bare program name.
    std::wstring command_line = widen(windows_command_line(path_to_utf8(program), args));
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &created)) {
        return last_error();
    }
    CloseHandle(created.hThread);
    return OwnedHandle(created.hProcess);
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

struct Running {
    Child& child;
    PipeReader& out;
    PipeReader& err;
    ProcessWaiter& exit;
};

awaitable<detail::Collected> collect(Running running, std::string& out, std::string& err) {
    if (auto failed = co_await detail::drain_until_exit(running.out, running.err, exited(running.exit), out, err)) {
        co_return detail::Collected{std::move(*failed)};
    }
    running.child.mark_exited();
    DWORD code = 0;
    if (!GetExitCodeProcess(running.child.handle(), &code)) co_return detail::Collected{last_error()};
    co_return detail::Collected{std::nullopt, ProcessOutcome::Kind::Exited, static_cast<std::uint32_t>(code)};
}

}  // namespace

awaitable<Result<ProcessOutcome>> run_process(std::filesystem::path program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    if (detail::holds_nul(program, args)) co_return Error("a NUL byte in the program or an argument");

    auto input = open_null_input();
    if (!input) co_return std::move(input).error();
    auto out_pipe = make_pipe();
    if (!out_pipe) co_return std::move(out_pipe).error();
    auto err_pipe = make_pipe();
    if (!err_pipe) co_return std::move(err_pipe).error();

    auto process = spawn(program, args, input->get(), out_pipe->write.get(), err_pipe->write.get());
    if (!process) co_return std::move(process).error();
    // The waiter gets a duplicate: the child guard keeps its own handle for the kill.
    HANDLE wait_handle = nullptr;
    const DWORD duplicate_failure = DuplicateHandle(GetCurrentProcess(), process->get(), GetCurrentProcess(),
                                                    &wait_handle, 0, FALSE, DUPLICATE_SAME_ACCESS)
                                        ? ERROR_SUCCESS
                                        : GetLastError();
    Child child(process->release());
    asio::steady_timer deadline(executor, limit);
    if (duplicate_failure != ERROR_SUCCESS) co_return system_error(duplicate_failure);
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

    Running running{child, *out, *err, *exit};
    co_return co_await detail::collect_within(
        deadline, child, [&](std::string& out_bytes, std::string& err_bytes) { return collect(running, out_bytes, err_bytes); });
}

}  // namespace velmora::platform
