"""The watchdog over velmora's loops and its reports to a service manager, with the settings
that only test builds honour: VELMORA_TEST_WATCHDOG_MS (the stall limit; the stamps and the
alive reports follow it) and VELMORA_TEST_BLOCK_TASK_LOOP (the task loop blocks once the page
is served)."""

import fcntl
import os
import re
import socket
import tempfile
import time
from pathlib import Path

import pytest

from harness import free_port
from http_client import fetch

STALL = re.compile(r"^watchdog: task loop has run no handler for (\d+)s, exiting$")


def test_a_blocked_task_loop_ends_velmora_with_101_and_says_which(velmora):
    v = velmora(env={"VELMORA_TEST_WATCHDOG_MS": "3000", "VELMORA_TEST_BLOCK_TASK_LOOP": "1"})
    v.start()
    v.wait_listening()
    assert v.wait(timeout=60) == 101
    m = v.messages()
    # The last line, and in the file: it was flushed before the exit.
    stall = STALL.match(m[-1])
    assert stall, m
    assert int(stall.group(1)) >= 3
    assert "shutting down" not in m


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
        assert STALL.match(v.messages()[-1]), v.messages()
    finally:
        os.close(unread)
        if stderr is not None:
            os.close(stderr)


class ServiceManager:
    """The service manager's end of the notification protocol: a datagram socket, named by a
    path in a short temporary folder or in the abstract namespace."""

    def __init__(self, form):
        self.folder = Path(tempfile.mkdtemp(prefix="velmora-notify-", dir="/tmp"))
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if form == "path":
            self.address = str(self.folder / "notify")
            self.socket.bind(self.address)
        else:
            self.address = f"@velmora-notify-{os.getpid()}-{self.folder.name}"
            self.socket.bind("\0" + self.address[1:])

    def receive(self, timeout=30):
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
