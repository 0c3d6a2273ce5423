"""End-to-end harness: starts the built velmora binary as a user would, in a fresh working
directory, and reads what it writes (log file, stderr, exit status, its page). A plain module,
without pytest: the end-to-end tests, tests/wine and the soak (tests/soak) import it; the
fixtures built on it are in conftest.py.

With VELMORA_BIN naming velmora.exe the same suite runs against the Windows build under Wine
(wine.py); a test that cannot apply there carries @pytest.mark.posix_only(reason)."""

import fcntl
import os
import pty
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import wine
from http_client import fetch

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
VELMORA = Path(os.environ.get("VELMORA_BIN", BUILD / "src" / "velmora"))
WINDOWS = wine.is_windows_program(VELMORA)
EXE = ".exe" if WINDOWS else ""
SENDER_STANDIN = Path(os.environ.get("SENDER_STANDIN", BUILD / "tests" / "support" / f"sender_standin{EXE}"))
WINE_HOSTS = BUILD / "tests" / "wine"
# Starts a Windows program from a console (as a command prompt would), so that Ctrl-C can reach it.
CONSOLE_HOST = Path(os.environ.get("CONSOLE_HOST", WINE_HOSTS / "console_host.exe"))
PROCESS_ALIVE = Path(os.environ.get("PROCESS_ALIVE", WINE_HOSTS / "process_alive.exe"))
# The tools' programs: the manager simulator and the panel sender simulator.
TOOLS = BUILD / "tools"
MANAGER_SIM = Path(os.environ.get("MANAGER_SIM", TOOLS / f"velmora-manager-sim{EXE}"))
ZENTAVO_SIM = Path(os.environ.get("ZENTAVO_SIM", TOOLS / f"zentavo-sim{EXE}"))
# The version the binary must report: the one the build was given, project(VERSION) in
# CMakeLists.txt.
VERSION = re.search(r"^project\(velmora VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)


def program(path, *args):
    """The command that runs one of the built programs: Windows ones through Wine."""
    return [*(["wine"] if WINDOWS else []), os.fspath(path), *(os.fspath(a) if isinstance(a, os.PathLike) else a
                                                            for a in args)]


def native_path(path):
    """A path as a user of the platform under test would give it to velmora or a helper."""
    return wine.windows_path(path) if WINDOWS else str(path)


def process_gone(pid):
    """Whether the process with this id (as the platform under test numbers them) has ended and
    been collected."""
    if not WINDOWS:
        return not os.path.exists(f"/proc/{pid}")
    return subprocess.run(program(PROCESS_ALIVE, str(pid)), timeout=60).returncode == 1


# The console host's status for a failure of its own (console_host.cpp), and how many times a
# start that Wine failed before the program ran is made.
HOST_FAILED = 125
WINE_START_TRIES = 3


class ConsoleProgram:
    """One of the built programs, started as from a terminal or a command prompt, that can be
    asked to stop: on POSIX with a signal; on Windows with Ctrl-C, which needs a console: the
    program runs under the console host in a console of Wine's own, made for the pseudo-terminal
    on its standard input, with its standard output and error still where the caller sends them."""

    def __init__(self, command, stop_signal=signal.SIGINT, console=True, **popen):
        self.stop_signal = stop_signal
        self.console = None
        # Under the console host: whether it started the program (see _retry_until_started).
        self.reached_program = None
        if WINDOWS and console:
            self.trigger = Path(tempfile.mkdtemp(prefix="velmora-ctrl-c-")) / "press"
            self.console, terminal = pty.openpty()
            command = program(CONSOLE_HOST, "inherit", native_path(self.trigger), native_path(command[0]),
                              *command[1:])
            popen["stdin"] = terminal
        else:
            command = program(*command)
        try:
            self.proc = subprocess.Popen(command, **popen)
            if self.console is not None:
                self._retry_until_started(command, popen)
        finally:
            if self.console is not None:
                os.close(terminal)

    def _retry_until_started(self, command, popen):
        """Under load, Wine sometimes fails to make the console host's console or to create the
        program's process; the host then ends with status 125 before the program ran (no
        "started" file, see console_host.cpp). Such a start, which never reached the program, is
        made again, a bounded number of times; any end of the program itself counts as it is."""
        started = self.started_mark()
        deadline = time.monotonic() + 120
        for attempt in range(1, WINE_START_TRIES + 1):
            while not started.exists() and self.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            self.reached_program = started.exists()
            if self.reached_program or self.proc.returncode != HOST_FAILED or attempt == WINE_START_TRIES:
                return
            for stream in (popen.get("stdout"), popen.get("stderr")):
                if hasattr(stream, "truncate"):
                    stream.seek(0)
                    stream.truncate()
            self.proc = subprocess.Popen(command, **popen)

    def started_mark(self):
        """The file the console host makes once the program runs (only with a console host)."""
        return self.trigger.with_name(self.trigger.name + ".started")

    def how_it_started(self):
        """For a failure's message: whether the console host got as far as the program."""
        if self.reached_program is None:
            return ""
        return f" (the console host {'had' if self.reached_program else 'had not'} started the program)"

    def request_stop(self):
        """Ctrl-C once; on Windows a press still waiting for the console host is taken first."""
        if self.console is not None:
            deadline = time.monotonic() + 60
            while self.trigger.exists() and self.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.trigger.write_text("")
        else:
            self.proc.send_signal(self.stop_signal)

    def close(self):
        """After the program has ended: gives back the console and the trigger's folder."""
        if self.console is not None:
            os.close(self.console)
            self.console = None
            shutil.rmtree(self.trigger.parent, ignore_errors=True)


ANSI = re.compile(r"\x1b\[[0-9;]*m")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (ERROR| WARN| INFO) velmora: (.*)$")


def assert_cannot_listen(v, port):
    """velmora ended at start-up because the port was not to be had, and said so."""
    err = v.stderr()
    tail = err[err.index("Error: "):]
    if WINDOWS:
        # The cause is the system's text, which Wine words its own way.
        assert re.fullmatch(rf"Error: cannot listen on \[::\]:{port}\n\nCaused by:\n    \S.*\n", tail), tail
    else:
        assert tail == f"Error: cannot listen on [::]:{port}\n\nCaused by:\n    Address already in use\n", tail
    assert not any(m.startswith("web mirror listening on") for m in v.messages())


def ephemeral_ports():
    """The range the system hands out local ports from (bind to port 0, connect)."""
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


# Free ports for the tests come from below the ephemeral range, never from bind to port 0: a
# port found that way goes back to the pool the moment it is released, and another process's
# socket can take it before velmora binds it. On Linux connect() mostly takes other ports than
# bind to port 0 does, but under Wine every connection of velmora.exe binds to port 0 first
# (Asio's ConnectEx needs a bound socket), so that its reconnects drew from the very pool the
# tests took their ports from and now and then took one (WSAEADDRINUSE at velmora's start).
PORT_POOL = range(max(1024, ephemeral_ports()[0] - 12_000), ephemeral_ports()[0])
# The next port of the pool to hand out, shared under a lock by every test process on the
# machine (the workers of one run, and runs side by side), so that two of them never pick the
# same port until the pool has gone round once.
PORT_TURN = Path(tempfile.gettempdir()) / "velmora-test-port-turn"


def next_port_of_pool():
    with open(PORT_TURN, "a+") as turn:
        fcntl.flock(turn, fcntl.LOCK_EX)
        turn.seek(0)
        text = turn.read().strip()
        index = int(text) % len(PORT_POOL) if text.isdigit() else random.randrange(len(PORT_POOL))
        turn.seek(0)
        turn.truncate()
        turn.write(str(index + 1))
    return PORT_POOL[index]


def free_port():
    """A port that nobody held a moment ago, that the system does not hand out by itself and
    that no other test process has been handed since the pool last went round."""
    if len(PORT_POOL) < 1000:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::", 0))
            return s.getsockname()[1]
    for _ in range(1000):
        port = next_port_of_pool()
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            try:
                s.bind(("::", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port in {PORT_POOL}")


def closed_manager_url():
    return f"http://127.0.0.1:{free_port()}/stream"


class Velmora:
    """One velmora process. Its working directory is `workdir`; its log goes to
    `workdir/velmora.log` unless the test passes its own --log-path."""

    def __init__(self, workdir: Path, args=(), env=None, binary=VELMORA, log_path="velmora.log"):
        self.workdir = workdir
        self.stdout_path = workdir / "stdout.txt"
        self.stderr_path = workdir / "stderr.txt"
        self.log_path = workdir / log_path if log_path else None
        self.args = list(args)
        self.env = dict(os.environ)
        self.env.pop("VELMORA_LOG", None)
        self.env.pop("NO_COLOR", None)
        self.env.update(env or {})
        self.binary = binary
        self.proc = None
        self.program = None

    # On Windows: started in a console, for Ctrl-C (ConsoleProgram); a subclass that starts
    # velmora through a host of its own turns that off.
    from_console = True

    def command(self):
        """The program and its arguments (a subclass may start velmora through a host)."""
        return [self.binary, *self.args]

    def start(self, stderr=None, preexec_fn=None):
        """Starts velmora; its standard error goes to stderr.txt unless another target is given
        (subprocess.PIPE, for a caller that reads it as it comes). preexec_fn runs in the child
        just before velmora, after its standard streams are set up (to close one, or to set a
        resource limit)."""
        self.program = ConsoleProgram(
            self.command(),
            console=self.from_console,
            cwd=self.workdir,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=self.stdout_path.open("wb"),
            stderr=self.stderr_path.open("wb") if stderr is None else stderr,
            start_new_session=True,
            preexec_fn=preexec_fn,
        )
        self.proc = self.program.proc
        return self

    def run_to_end(self, timeout=20):
        self.start()
        return self.wait(timeout)

    def wait(self, timeout=20):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        self.release()
        return status

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.release()

    def release(self):
        """Once velmora has ended: what start() holds for it (a caller may start it its own way)."""
        if self.program:
            self.program.close()

    def interrupt(self):
        """Ctrl-C as a terminal sends it (on POSIX: SIGINT to velmora's process group)."""
        self.program.request_stop()

    def quit(self):
        (self.workdir / "quit").write_text("")

    def stderr(self):
        """What reached stderr.txt; empty when standard error went elsewhere."""
        if not self.stderr_path.exists():
            return ""
        return ANSI.sub("", self.stderr_path.read_text(errors="replace"))

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def log_text(self):
        if self.log_path and self.log_path.exists():
            return self.log_path.read_text(errors="replace")
        return ""

    def messages(self, source=None):
        """The message texts of velmora's log lines, in order."""
        if source is None:
            source = self.log_text() if self.log_path else self.stderr()
        text = source
        out = []
        for line in text.splitlines():
            m = LOG_LINE.match(line)
            if m:
                out.append(m.group(2))
        return out

    def wait_for(self, predicate, timeout=15, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            if self.proc and self.proc.poll() is not None:
                value = predicate()
                if value:
                    return value
                how = self.program.how_it_started() if self.program else ""
                raise AssertionError(f"velmora exited ({self.proc.returncode}){how} before {what}\n"
                                     f"stderr:\n{self.stderr()}\nlog:\n{self.log_text()}")
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}\nstderr:\n{self.stderr()}\nlog:\n{self.log_text()}")

    def wait_for_message(self, pattern, timeout=15, source=None):
        """Waits for a log message matching the pattern, in the log file (or on stderr when
        there is no log file, or when source is "stderr")."""
        regex = re.compile(pattern)
        if source is None:
            source = "log" if self.log_path else "stderr"

        def found():
            text = self.log_text() if source == "log" else self.stderr()
            return next((m for m in self.messages(text) if regex.search(m)), None)

        return self.wait_for(found, timeout, what=f"log message /{pattern}/")

    def wait_listening(self, timeout=15):
        return self.wait_for_message(r"^web mirror listening on ", timeout)


class VelmoraStarter:
    """What the velmora fixture hands a test: make(*args) is a velmora process (not started yet)
    with safe defaults: a manager address nobody listens on, the sender stand-in as the panel
    sender, a free web port and velmora.log as its log. close() kills what is still running."""

    def __init__(self, workdir, sender_dir):
        self.workdir = workdir
        self.sender_dir = sender_dir
        self.started = []

    def __call__(self, *args, env=None, defaults=True, log_path="velmora.log", **kw):
        full = list(args)
        if defaults:
            given = " ".join(str(a) for a in args)
            if "--manager-url" not in given:
                full += ["--manager-url", closed_manager_url()]
            if "--zentavo" not in given:
                full += ["--zentavo", native_path(SENDER_STANDIN)]
            if "--port" not in given:
                full += ["--port", str(free_port())]
            if "--log-path" not in given and log_path:
                full += ["--log-path", log_path]
        e = {"SENDER_STANDIN_DIR": native_path(self.sender_dir)}
        e.update(env or {})
        # Looked up at each call: tests/wine puts a subclass of its own in its place.
        v = Velmora(self.workdir, full, env=e, log_path=log_path, **kw)
        self.started.append(v)
        return v

    def close(self):
        for v in self.started:
            v.kill()


# The status page as a client reads it.
ESCAPES = {'"': "&#34;", "&": "&#38;", "'": "&#39;", "<": "&#60;", ">": "&#62;"}


def escape(text):
    """Text as the page writes it: the five characters HTML gives meaning to, as numbers."""
    return "".join(ESCAPES.get(c, c) for c in text)


def get_page(port, host="::1"):
    """The page's body, checked to be a whole HTML answer."""
    r = fetch(port, "/", host=host)
    assert r.status == 200
    assert r.header_all("content-type") == ["text/html; charset=utf-8"]
    assert int(r.header("content-length")) == len(r.body)
    return r.body


def wait_page(v, port, predicate, what, timeout=20):
    """The first page for which predicate(text) holds."""
    last = [b""]

    def check():
        last[0] = get_page(port)
        return predicate(last[0].decode("utf-8"))

    try:
        v.wait_for(check, timeout=timeout, what=what)
    except AssertionError as e:
        raise AssertionError(f"{e}\nlast page:\n{last[0].decode('utf-8', 'replace')}") from None
    return last[0]
