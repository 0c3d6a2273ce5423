#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process.hpp"
#include "platform/process_wait.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

using Descriptor = asio::posix::stream_descriptor;
using detail::error_code;

Error os_error(int code) { return Error::from_code(std::error_code(code, std::generic_category())); }

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Pipe ends stay clear of 0, 1 and 2: if velmora runs with a standard descriptor closed, a
// pipe end could land there and the child's dup2s would overwrite one another.
Result<OwnedFd> above_standard(OwnedFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return os_error(errno);
    return OwnedFd(moved);
}

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    OwnedFd read(fds[0]);
    OwnedFd write(fds[1]);
    auto moved_read = above_standard(std::move(read));
    if (!moved_read) return std::move(moved_read).error();
    auto moved_write = above_standard(std::move(write));
    if (!moved_write) return std::move(moved_write).error();
    return Pipe{std::move(*moved_read), std::move(*moved_write)};
}

// Through the system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
// The descriptor is always close-on-exec.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Result<Descriptor> adopt(const Executor& executor, OwnedFd fd) {
    Descriptor descriptor(executor);
    error_code ec;
    descriptor.assign(fd.get(), ec);
    if (ec) return Error::from_code(ec);
    fd.release();
    return descriptor;
}

// A started child. Unless its exit status was collected, it is killed and reaped when this is
// destroyed, which covers every early return, a thrown cancellation and a destroyed frame.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    pid_t pid() const { return pid_; }

    // The raw wait status once the child has exited, none while it still runs.
    Result<std::optional<int>> try_reap() {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0) {
            const int code = errno;
            pid_ = -1;  // not ours to wait for any more
            return os_error(code);
        }
        if (reaped == 0) return std::optional<int>();
        pid_ = -1;
        return std::optional<int>(status);
    }

    // The whole group: a sender's own children would otherwise keep the pipes open. Never
    // after the reap, when the number may already belong to another process.
    void kill() {
        if (pid_ <= 0) return;
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

    // SIGKILL cannot be caught, so the blocking wait that follows is short.
    void kill_and_reap() {
        if (pid_ <= 0) return;
        kill();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

class SpawnSetup {
public:
    SpawnSetup() {
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
        if (attr_ok_) posix_spawnattr_destroy(&attr_);
    }

    // Returns 0 or the error number of the first step that failed.
    int prepare(int stdout_fd, int stderr_fd) {
        if (!actions_ok_ || !attr_ok_) return ENOMEM;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        // Own process group: a terminal's Ctrl-C must not stop the sender of the closing page.
        // Signal mask and dispositions start clean instead of inheriting velmora's.
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
        if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
        return rc;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

// glibc reaps the child itself when the exec fails, so a failed spawn leaves no zombie.
Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int stdout_fd,
                    int stderr_fd) {
    SpawnSetup setup;
    if (const int rc = setup.prepare(stdout_fd, stderr_fd); rc != 0) return os_error(rc);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : args) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return os_error(rc);
    return pid;
}

awaitable<error_code> readable(Descriptor& descriptor) {
    auto [ec] = co_await descriptor.async_wait(Descriptor::wait_read, as_result);
    co_return ec;
}

struct Running {
    Child& child;
    Descriptor& out;
    Descriptor& err;
    Descriptor& exit;  // a pidfd: readable once the child has exited
};

detail::Collected decode(int status) {
    if (WIFSIGNALED(status)) {
        return {std::nullopt, ProcessOutcome::Kind::Signalled, static_cast<std::uint32_t>(WTERMSIG(status))};
    }
    return {std::nullopt, ProcessOutcome::Kind::Exited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

awaitable<detail::Collected> collect(Running running, std::string& out, std::string& err) {
    if (auto failed = co_await detail::drain_until_exit(running.out, running.err, readable(running.exit), out, err)) {
        co_return detail::Collected{std::move(*failed)};
    }
    // The pidfd may report the exit a moment before the status can be collected.
    asio::steady_timer retry(co_await asio::this_coro::executor);
    for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
        auto status = running.child.try_reap();
        if (!status) co_return detail::Collected{std::move(status).error()};
        if (status->has_value()) co_return decode(**status);
        retry.expires_after(pause);
        auto [ec] = co_await retry.async_wait(as_result);
        if (ec) co_return detail::Collected{Error::from_code(ec)};
    }
}

}  // namespace

awaitable<Result<ProcessOutcome>> run_process(std::filesystem::path program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    if (detail::holds_nul(program, args)) co_return Error("a NUL byte in the program or an argument");

    auto out_pipe = make_pipe();
    if (!out_pipe) co_return std::move(out_pipe).error();
    auto err_pipe = make_pipe();
    if (!err_pipe) co_return std::move(err_pipe).error();

    auto pid = spawn(program, args, out_pipe->write.get(), err_pipe->write.get());
    if (!pid) co_return std::move(pid).error();
    Child child(*pid);
    asio::steady_timer deadline(executor, limit);
    // Only the child may hold the write ends, or the reads would never see the end.
    out_pipe->write.reset();
    err_pipe->write.reset();

    const int pidfd = open_pidfd(child.pid());
    if (pidfd < 0) co_return os_error(errno);
    auto exit = adopt(executor, OwnedFd(pidfd));
    if (!exit) co_return std::move(exit).error();
    auto out = adopt(executor, std::move(out_pipe->read));
    if (!out) co_return std::move(out).error();
    auto err = adopt(executor, std::move(err_pipe->read));
    if (!err) co_return std::move(err).error();

    Running running{child, *out, *err, *exit};
    co_return co_await detail::collect_within(
        deadline, child, [&](std::string& out_bytes, std::string& err_bytes) { return collect(running, out_bytes, err_bytes); });
}

}  // namespace velmora::platform
