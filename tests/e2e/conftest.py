"""End-to-end harness: starts the built velmora binary as a user would, in a fresh working
directory, and reads what it writes (log file, stderr, exit status)."""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
VELMORA = Path(os.environ.get("VELMORA_BIN", BUILD / "src" / "velmora"))
SENDER_STANDIN = Path(os.environ.get("SENDER_STANDIN", BUILD / "tests" / "support" / "sender_standin"))

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (ERROR| WARN| INFO) velmora: (.*)$")


def free_port():
    """A port that was free a moment ago (good enough on a test machine)."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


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
        self.env.update(env or {})
        self.binary = binary
        self.proc = None

    def command(self):
        return [str(self.binary), *self.args]

    def start(self, stderr=None, preexec_fn=None):
        """Starts velmora; its standard error goes to stderr.txt unless another target is given
        (subprocess.PIPE, for a caller that reads it as it comes). preexec_fn runs in the child
        just before velmora, after its standard streams are set up (to close one, or to set a
        resource limit)."""
        self.proc = subprocess.Popen(
            self.command(),
            cwd=self.workdir,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=self.stdout_path.open("wb"),
            stderr=self.stderr_path.open("wb") if stderr is None else stderr,
            start_new_session=True,
            preexec_fn=preexec_fn,
        )
        return self

    def run_to_end(self, timeout=20):
        self.start()
        return self.wait(timeout)

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def interrupt(self):
        """Ctrl-C as a terminal sends it: SIGINT to velmora's process group."""
        os.kill(self.proc.pid, signal.SIGINT)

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
                raise AssertionError(f"velmora exited ({self.proc.returncode}) before {what}\n"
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


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def sender_dir(tmp_path):
    d = tmp_path / "sender"
    d.mkdir()
    return d


@pytest.fixture
def velmora(workdir, sender_dir):
    """Factory for a velmora process with safe defaults: a manager address nobody listens on,
    the sender stand-in as the panel sender, a free web port."""
    started = []

    def make(*args, env=None, defaults=True, log_path="velmora.log", **kw):
        full = list(args)
        if defaults:
            given = " ".join(str(a) for a in args)
            if "--manager-url" not in given:
                full += ["--manager-url", closed_manager_url()]
            if "--zentavo" not in given:
                full += ["--zentavo", str(SENDER_STANDIN)]
            if "--port" not in given:
                full += ["--port", str(free_port())]
            if "--log-path" not in given and log_path:
                full += ["--log-path", log_path]
        e = {"SENDER_STANDIN_DIR": str(sender_dir)}
        e.update(env or {})
        v = Velmora(workdir, full, env=e, log_path=log_path, **kw)
        started.append(v)
        return v

    yield make
    for v in started:
        v.kill()
