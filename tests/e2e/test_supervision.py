"""The watchdog over velmora's loops and its reports to a service manager, with the settings
that only test builds honour: VELMORA_TEST_WATCHDOG_MS (the stall limit; the stamps and the
alive reports follow it) and VELMORA_TEST_BLOCK_TASK_LOOP (the task loop blocks once the page
is served)."""

import fcntl
import os
import re
import signal
import socket
import tempfile
import time
from pathlib import Path

import pytest

from harness import free_port
from http_client import fetch
from panel_calls import pages, wait_pages

STALL = re.compile(r"^watchdog: task loop has run no handler for (\d+)s, exiting$")
HELD_UP = re.compile(r"^watchdog: woke (\d+)s late, the whole process was held up; every loop starts a fresh interval$")
BLANK = ["", "", "", ""]


def test_a_blocked_task_loop_ends_velmora_with_101_after_blanking_the_panel(velmora, sender_dir):
    """The task loop, which runs the panel loop, is blocked: the watcher's own run of the sender
    still blanks the panel before the exit."""
    v = velmora(env={"VELMORA_TEST_WATCHDOG_MS": "3000", "VELMORA_TEST_BLOCK_TASK_LOOP": "1"})
    v.start()
    v.wait_listening()
    assert v.wait(timeout=60) == 101
    m = v.messages()
    # The last lines, and in the file: they were flushed before the exit.
    stall = STALL.match(m[-2])
    assert stall, m
    assert int(stall.group(1)) >= 3
    assert m[-1] == "outro page pushed"
    assert "shutting down" not in m
    assert pages(sender_dir)[-1] == BLANK


@pytest.mark.posix_only(
    "a pipe made smaller than one log line (F_SETPIPE_SZ) is Linux's")
def test_a_stall_ends_velmora_even_when_standard_error_is_not_read(velmora, sender_dir):
    """The task loop blocks while nobody reads standard error: the stall's report waits for that
    writer only a bounded time, so the exit comes all the same, and the file has the report."""
    # One failed push writes a line of over 4 KiB (the sender's output): more than the pipe holds.
    (sender_dir / "control").write_text("exit_code=1\nflood_stderr=4000\n")
    unread, stderr = os.pipe()
    try:
        fcntl.fcntl(stderr, fcntl.F_SETPIPE_SZ, 4096)
        v = velmora(env={"VELMORA_TEST_WATCHDOG_MS": "2000", "VELMORA_TEST_BLOCK_TASK_LOOP": "1"})
        v.start(stderr=stderr)
        os.close(stderr)
        stderr = None
        assert v.wait(timeout=60) == 101
        m = v.messages()
        assert STALL.match(m[-2]), m
        assert m[-1].startswith("outro page push failed: "), m
    finally:
        os.close(unread)
        if stderr is not None:
            os.close(stderr)


def paused_velmora(velmora, *args, env):
    """velmora started so that SIGSTOP and SIGCONT of the process started reach velmora itself:
    under Wine without the console host, which would be that process otherwise (Wine's loader
    becomes velmora.exe's process in place)."""
    v = velmora(*args, env=env)
    v.from_console = False
    return v


def pause(v, seconds):
    """The whole process stopped, then continued: the stop itself, not a wait for something."""
    os.kill(v.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        os.kill(v.proc.pid, signal.SIGCONT)


def test_a_paused_process_runs_on_after_the_pause_with_its_panel_working(velmora, sender_dir):
    """The whole process stopped for more than twice the stall limit (SIGSTOP, as a debugger,
    Ctrl-Z or a paused machine does it), then continued: the watcher sees that its own wake-up
    came late, judges no loop by that silence, and velmora runs on."""
    port = free_port()
    limit_s = 3
    v = paused_velmora(velmora, "--port", str(port), env={"VELMORA_TEST_WATCHDOG_MS": str(limit_s * 1000),
                                                          "VELMORA_TEST_TIME_DIVISOR": "5"})
    v.start()
    v.wait_listening()
    wait_pages(sender_dir, 2, proc=v.proc)
    pause(v, 3 * limit_s)
    held_up = HELD_UP.match(v.wait_for_message(HELD_UP.pattern, timeout=30))
    assert int(held_up.group(1)) >= limit_s
    # The panel loop cycles on (a page every second here) and the page is served.
    after = len(pages(sender_dir))
    wait_pages(sender_dir, after + 3, proc=v.proc)
    assert fetch(port, "/", host="127.0.0.1").status == 200
    assert v.proc.poll() is None
    v.quit()
    assert v.wait() == 0
    m = v.messages()
    assert not [x for x in m if STALL.match(x)], m
    assert pages(sender_dir)[-1] == BLANK


def test_a_stall_after_a_pause_is_still_caught(velmora):
    """A pause first, then the task loop blocks for good: the fresh interval the pause gave is
    no shelter, and the stall ends velmora within the limit of it."""
    # The task loop blocks once the page is served; the pause comes before the limit is out.
    limit_s = 6
    v = paused_velmora(velmora, env={"VELMORA_TEST_WATCHDOG_MS": str(limit_s * 1000),
                                     "VELMORA_TEST_BLOCK_TASK_LOOP": "1"})
    v.start()
    v.wait_listening()
    pause(v, limit_s)
    assert v.wait(timeout=60) == 101
    m = v.messages()
    assert [x for x in m if HELD_UP.match(x)], m
    assert [x for x in m if STALL.match(x)], m


class ServiceManager:
    """The service manager's end of the notification protocol: a datagram socket, named by a
    path in a short temporary folder or in the abstract namespace."""

    def __init__(self, form):
        self.folder = Path(tempfile.mkdtemp(prefix="velmora-notify-", dir="/tmp"))
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.statuses = []
        if form == "path":
            self.address = str(self.folder / "notify")
            self.socket.bind(self.address)
        else:
            self.address = f"@velmora-notify-{os.getpid()}-{self.folder.name}"
            self.socket.bind("\0" + self.address[1:])

    def receive(self, timeout=30):
        """The next report other than a status (STATUS=...), which come with every change of
        the data's or the panel's state and are kept in `statuses`."""
        deadline = time.monotonic() + timeout
        while True:
            report = self.receive_any(max(0.1, deadline - time.monotonic()))
            if not report.startswith("STATUS="):
                return report
            self.statuses.append(report)

    def receive_any(self, timeout=30):
        """The next report, whatever it is: a strict UTF-8 decoding of the datagram."""
        self.socket.settimeout(timeout)
        return self.socket.recv(4096).decode()

    def receive_until(self, state, timeout=30):
        """The reports up to and including the first that is `state`."""
        deadline = time.monotonic() + timeout
        seen = []
        while not seen or seen[-1] != state:
            seen.append(self.receive(max(0.1, deadline - time.monotonic())))
        return seen

    def close(self):
        self.socket.close()
        for path in self.folder.iterdir():
            path.unlink()
        self.folder.rmdir()


@pytest.fixture(params=["path", "abstract"])
def manager(request):
    m = ServiceManager(request.param)
    yield m
    m.close()


@pytest.mark.posix_only(
    "the service manager's notification socket (NOTIFY_SOCKET, AF_UNIX datagrams) is systemd's; velmora.exe sends "
    "nothing on Windows")
def test_reports_ready_when_serving_alive_while_running_and_stopping_at_quit(velmora, manager):
    port = free_port()
    v = velmora("--port", str(port), env={"NOTIFY_SOCKET": manager.address, "VELMORA_TEST_WATCHDOG_MS": "6000"})
    v.start()
    before_ready = manager.receive_until("READY=1")
    assert set(before_ready) <= {"WATCHDOG=1", "READY=1"}, before_ready
    # Ready means the page is served: the listener is bound when the report comes. (The log
    # file, which its own thread writes, may show the line a moment later.)
    assert fetch(port, "/", host="127.0.0.1").status == 200
    v.wait_listening()
    alive = [manager.receive() for _ in range(2)]
    assert alive == ["WATCHDOG=1", "WATCHDOG=1"]
    v.quit()
    after_quit = manager.receive_until("STOPPING=1")
    assert set(after_quit) <= {"WATCHDOG=1", "STOPPING=1"}, after_quit
    assert v.wait() == 0
    m = v.messages()
    assert "shutting down" in m
    assert not [x for x in m if x.startswith("cannot notify")], m


@pytest.mark.posix_only(
    "the service manager's notification socket is systemd's; velmora.exe sends nothing on Windows")
def test_a_service_manager_that_cannot_be_told_is_logged_once_and_the_run_goes_on(velmora):
    v = velmora(env={"NOTIFY_SOCKET": "/nonexistent-velmora-folder/notify", "VELMORA_TEST_WATCHDOG_MS": "3000"})
    v.start()
    v.wait_listening()
    # On standard error: the first report may fail before the log file is open.
    v.wait_for_message(r"^cannot notify the service manager: ", source="stderr")
    v.quit()
    assert v.wait() == 0
    failures = [x for x in v.messages(v.stderr()) if x.startswith("cannot notify")]
    # READY=1 and STOPPING=1 at least failed; the line is written once.
    assert failures == ["cannot notify the service manager: /nonexistent-velmora-folder/notify: "
                        "No such file or directory"]
