#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

void reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Everything the child needs, made before the fork: between fork and exec a multi-threaded
// program may only make async-signal-safe calls, so no allocation, no locale, no PATH search.
struct ExecPlan {
    std::vector<std::string> candidates;  // the program's possible paths, tried in order
    std::vector<char*> argv;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;  // close-on-exec: nothing arrives on its other end unless exec failed
    int descriptor_limit = 0;
    pid_t parent = 0;
};

// The places execvp would try: the name itself when it has a slash, else each PATH entry
// (an empty entry is the working directory), with glibc's default when PATH is unset.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path_env = std::getenv("PATH");
    const std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    for (;;) {
        const auto end = std::min(path.find(':', begin), path.size());
        const auto dir = path.substr(begin, end - begin);
        candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (end == path.size()) break;
        begin = end + 1;
    }
    return candidates;
}

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

void close_all_but(int low, int keep, int limit) {
    const bool closed = (keep <= low || ::close_range(low, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0u, 0) == 0;
    if (closed) return;
    for (int fd = low; fd < limit; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

[[noreturn]] void report_and_exit(int report_fd, int code) {
    while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child between fork and exec. Own process group: a terminal's Ctrl-C must not stop the
// sender of the closing page. The parent-death signal ends the child should velmora die in
// any way, SIGKILL included; it follows the thread that forked, always one of the runtime's
// threads, which live as long as velmora, and the getppid check covers a parent that died
// before it was set. Dispositions and the mask start clean instead of inheriting velmora's (an
// ignored SIGPIPE would otherwise carry over through exec). Signals stay blocked until just
// before the exec, so none of velmora's handlers runs here.
[[noreturn]] void exec_child(const ExecPlan& plan) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
    if (::getppid() != plan.parent) ::_exit(127);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);

    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) report_and_exit(plan.report_fd, errno);
    if (null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0) report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
        report_and_exit(plan.report_fd, errno);
    }
    close_all_but(STDERR_FILENO + 1, plan.report_fd, plan.descriptor_limit);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // execvp's rules: a path that is missing or not a directory is skipped; a refused one is
    // remembered and reported if nothing else runs; any other failure stops the search.
    bool refused = false;
    for (const auto& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), environ);
        const int failure = errno;
        if (failure == EACCES) {
            refused = true;
        } else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV &&
                   failure != ETIMEDOUT) {
            report_and_exit(plan.report_fd, failure);
        }
    }
    report_and_exit(plan.report_fd, refused ? EACCES : ENOENT);
}

// fork, not posix_spawn: the parent-death signal can only be set in between. A failed exec
// is reaped here and reported through the close-on-exec pipe, so it leaves no zombie.
Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int stdout_fd,
                    int stderr_fd) {
    auto report = make_pipe();
    if (!report) return std::move(report).error();
    ExecPlan plan;
    plan.candidates = program_candidates(program.native());
    plan.argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : args) plan.argv.push_back(const_cast<char*>(argument.c_str()));
    plan.argv.push_back(nullptr);
    plan.stdout_fd = stdout_fd;
    plan.stderr_fd = stderr_fd;
    plan.report_fd = report->write.get();
    plan.descriptor_limit = descriptor_limit();
    plan.parent = ::getpid();

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    const int fork_error = errno;
    if (pid == 0) exec_child(plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return os_error(fork_error);

    report->write.reset();
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report->read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;
    reap_blocking(pid);
    return os_error(got == static_cast<ssize_t>(sizeof code) ? code : EIO);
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

detail::Collected decode(int status) {
    if (WIFSIGNALED(status)) {
        return {std::nullopt, ProcessOutcome::Kind::Signalled, static_cast<std::uint32_t>(WTERMSIG(status))};
    }
    return {std::nullopt, ProcessOutcome::Kind::Exited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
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

    // Once the child has exited: its status. The pidfd may report the exit a moment before
    // the status can be collected, hence the short retries.
    awaitable<detail::Collected> collect() {
        asio::steady_timer retry(co_await asio::this_coro::executor);
        for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
            auto status = try_reap();
            if (!status) co_return detail::Collected{std::move(status).error()};
            if (status->has_value()) co_return decode(**status);
            retry.expires_after(pause);
            auto [ec] = co_await retry.async_wait(as_result);
            if (ec) co_return detail::Collected{Error::from_code(ec)};
        }
    }

    // The whole group: a sender's own children would otherwise keep the pipes open. Never
    // after the reap, when the number may already belong to another process.
    void kill() {
        if (pid_ <= 0) return;
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

private:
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

    // SIGKILL cannot be caught, so the blocking wait that follows is short.
    void kill_and_reap() {
        if (pid_ <= 0) return;
        kill();
        reap_blocking(pid_);
        pid_ = -1;
    }

    pid_t pid_;
};

// Completes once the child has exited. A readiness report alone is not trusted: Asio's reactor
// can hand a descriptor state that an earlier run's pidfd left ready to the next run's, so
// the exit is confirmed without reaping and the wait resumes if the child still runs.
awaitable<error_code> exited(Descriptor& pidfd, pid_t pid) {
    for (;;) {
        auto [ec] = co_await pidfd.async_wait(Descriptor::wait_read, as_result);
        if (ec) co_return ec;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            co_return error_code();  // exited, or not ours to ask about: collect() says which
        }
    }
}

}  // namespace

awaitable<Result<ProcessOutcome>> run_process(std::filesystem::path program, std::vector<std::string> args,
                                              RunLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    if (detail::holds_nul(program, args)) co_return Error("a NUL byte in the program or an argument");

    auto out_pipe = make_pipe();
    if (!out_pipe) co_return std::move(out_pipe).error();
    auto err_pipe = make_pipe();
    if (!err_pipe) co_return std::move(err_pipe).error();

    auto pid = spawn(program, args, out_pipe->write.get(), err_pipe->write.get());
    if (!pid) co_return std::move(pid).error();
    Child child(*pid);
    asio::steady_timer deadline(executor, limits.time);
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

    co_return co_await detail::supervise(
        deadline, child, *out, *err, [&] { return exited(*exit, child.pid()); }, limits);
}

}  // namespace velmora::platform
