"""The log as an operator meets it: a log file deleted or moved while velmora runs, a disk that
fills up, the journal reading standard error, a peer whose texts change with every connection."""

import os
import re
import shutil
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from harness import LOG_LINE, SENDER_STANDIN, VELMORA, WINDOWS, Velmora, free_port

REOPENED = "log file {} was moved or deleted, opened it anew"
LOST = re.compile(r"^(\d+) log lines lost: (.*)$")
# The reconnection pause and the other timings, a tenth of the real ones.
FAST = {"VELMORA_TEST_TIME_DIVISOR": "10"}


class ChangingPeer:
    """A manager stand-in that answers every connection with a content type of its own
    ("text/x-not-an-event-stream-N") and closes it: velmora connects and drops again and again,
    each drop with another text."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/stream"
        self.count = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                head = b""
                try:
                    while b"\r\n\r\n" not in head and len(head) < 65536:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    self.count += 1
                    conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: text/x-not-an-event-stream-{self.count}\r\n"
                                 "Content-Length: 0\r\n\r\n".encode())
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        self.thread.join(timeout=10)


@pytest.fixture
def changing_peer():
    peer = ChangingPeer()
    yield peer
    peer.close()


@pytest.mark.parametrize("change", ["deleted", "moved"])
def test_a_log_file_deleted_or_moved_is_opened_anew_at_its_path(velmora, workdir, change):
    v = velmora().start()
    v.wait_listening()
    # The first failure to reach the manager (nobody listens) is logged once; later ones are
    # only counted, so after it the log stays quiet (under Wine it comes well after listening).
    v.wait_for_message(r"^manager stream connect failed")
    log = workdir / "velmora.log"
    aside = workdir / "velmora.log.old"
    before = log.read_text()
    if change == "deleted":
        log.unlink()
    else:
        log.rename(aside)

    # Nothing else is logged meanwhile: the new file comes from the look at the path itself.
    v.wait_for(lambda: log.exists() and REOPENED.format("velmora.log") in v.messages(), timeout=30,
               what="a new log file")
    v.quit()
    assert v.wait() == 0
    messages = v.messages()
    assert messages[0] == REOPENED.format("velmora.log"), messages
    assert "shutting down" in messages
    if change == "moved":
        assert aside.read_text() == before
    assert sorted(p.name for p in workdir.glob("velmora.log*")) == sorted(
        ["velmora.log"] + (["velmora.log.old"] if change == "moved" else []))


def test_a_peer_whose_text_changes_every_time_gets_every_line_as_it_comes(velmora, changing_peer):
    v = velmora("--manager-url", changing_peer.url, env=FAST).start()
    v.wait_for(lambda: sum(m.startswith("manager stream dropped") for m in v.messages()) >= 5, timeout=30,
               what="five drops")
    v.quit()
    assert v.wait() == 0
    messages = v.messages()
    assert not any("(repeated" in m for m in messages), messages
    connected = [m for m in messages if m.startswith("connected to manager stream ")]
    dropped = [m for m in messages if m.startswith("manager stream dropped, reconnecting: ")]
    # One of each for every connection, in turn; the last drop may not have come.
    assert len(dropped) >= 5 and len(connected) - len(dropped) in (0, 1), messages
    assert len(set(dropped)) == len(dropped), dropped
    turns = [m for m in messages if m in connected or m in dropped]
    assert all(turns[i].startswith("connected") == (i % 2 == 0) for i in range(len(turns))), turns


class InMountNamespace(Velmora):
    """velmora in a mount namespace of its own, with a small tmpfs mounted at `mount` there;
    the test reaches that file system through /proc/<pid>/root of the shell that runs velmora,
    which copies the log out beside the mount point when velmora has ended."""

    from_console = False

    def __init__(self, mount, *args, **kw):
        super().__init__(*args, **kw)
        self.mount = mount

    def command(self):
        script = ('mount -t tmpfs -o size=64k velmora-test "$0" || exit 99; "$@"; status=$?; '
                  'cp "$0/velmora.log" "$0.log"; exit $status')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(self.mount),
                *super().command()]

    def inside(self, path):
        return Path(f"/proc/{self.proc.pid}/root{path}")

    def log_text(self):
        copy = Path(f"{self.mount}.log")
        try:
            if self.proc.poll() is not None:
                return copy.read_text(errors="replace")
            return self.inside(self.mount / "velmora.log").read_text(errors="replace")
        except OSError:
            return ""


def private_tmpfs_reason(mount):
    """Why a small file system of the test's own cannot be had here; None when it can."""
    if WINDOWS:
        return "a Linux mount namespace does not reach the Wine server, which opens velmora.exe's files"
    if os.geteuid() != 0:
        return "mounting a tmpfs in a private mount namespace needs root"
    if shutil.which("unshare") is None:
        return "no unshare program (util-linux)"
    trial = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs", "-o",
                            "size=64k", "velmora-test", str(mount)], capture_output=True, text=True, timeout=30)
    if trial.returncode != 0:
        return f"cannot mount a tmpfs in a private mount namespace: {trial.stderr.strip()}"
    return None


def test_a_full_disk_costs_counted_whole_lines(workdir, sender_dir, changing_peer):
    mount = workdir / "small"
    mount.mkdir()
    reason = private_tmpfs_reason(mount)
    if reason:
        pytest.skip(reason)
    log = mount / "velmora.log"
    v = InMountNamespace(mount, workdir, ["--manager-url", changing_peer.url, "--port", str(free_port()),
                                          "--zentavo", str(SENDER_STANDIN), "--log-path", str(log)],
                         env={**FAST, "NO_COLOR": "1", "SENDER_STANDIN_DIR": str(sender_dir)}, binary=VELMORA,
                         log_path=None)
    try:
        v.start()
        v.wait_for(lambda: "web mirror listening on" in v.log_text(), what="the first lines in the file")

        # Fill the file system from outside; the log's last page takes a part of a line first.
        filler = os.open(v.inside(mount / "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        first_loss = v.wait_for(lambda: next((m for m in v.messages(v.stderr())
                                              if m.startswith("log lines are lost until the log file takes "
                                                              "them again: ")), None),
                                timeout=30, what="the first loss told on standard error")
        assert first_loss == ("log lines are lost until the log file takes them again: cannot write "
                              f"{log}: No space left on device"), first_loss
        told = v.messages(v.stderr()).index(first_loss)
        v.wait_for(lambda: len(v.messages(v.stderr())) >= told + 10, timeout=30, what="lines while the disk is full")
        v.inside(mount / "filler").unlink()
        lost = v.wait_for(lambda: next((LOST.match(m) for m in v.messages(v.log_text()) if LOST.match(m)), None),
                          timeout=30,
                          what="the count of lost lines in the file")
        v.quit()
        assert v.wait() == 0
        file_lines = v.log_text().splitlines()
    finally:
        v.kill()

    # Every line whole: none cut, none glued onto another.
    assert all(LOG_LINE.match(line) for line in file_lines), [line for line in file_lines if not LOG_LINE.match(line)]
    assert lost.group(2) == f"cannot write {log}: No space left on device", lost.group(0)
    assert sum(bool(LOST.match(m)) for m in v.messages("\n".join(file_lines))) == 1
    # The count is exactly what standard error has and the file lacks (less the stderr-only note)
    # up to the count's own line.
    counted_at = next(line for line in file_lines if LOST.match(LOG_LINE.match(line).group(2)))[:26]
    on_stderr = [line for line in v.stderr().splitlines() if LOG_LINE.match(line) and line[:26] <= counted_at]
    in_file = set(file_lines)
    missing = [line for line in on_stderr if line not in in_file and "log lines are lost until" not in line]
    assert int(lost.group(1)) == len(missing) > 0, (lost.group(0), missing)
    assert "shutting down" in v.messages("\n".join(file_lines))


@pytest.mark.skipif(WINDOWS, reason="the journal is systemd's; velmora.exe's standard error is never one")
def test_the_journal_gets_priorities_and_no_colours_and_a_failed_start_is_one_entry(velmora, workdir):
    journal, stream = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    status = os.fstat(stream.fileno())
    env = {"JOURNAL_STREAM": f"{status.st_dev}:{status.st_ino}"}
    received = []

    def read_all():
        while chunk := journal.recv(65536):
            received.append(chunk)

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    port = free_port()
    v = velmora("--port", str(port), env=env).start(stderr=stream.fileno())
    v.wait_listening()
    v.wait_for_message(r"^manager stream connect failed: ")
    # A second one on the same port cannot start: its failure is one entry, an error.
    blocked = velmora("--port", str(port), "--log-path", "-", env=env, log_path=None)
    assert blocked.start(stderr=stream.fileno()).wait() == 1
    v.quit()
    assert v.wait() == 0
    stream.close()
    reader.join(timeout=30)
    text = b"".join(received).decode()

    assert "\x1b" not in text
    lines = text.splitlines()
    assert lines and all(re.match(r"^<[346]>", line) for line in lines), lines
    for line in lines:
        m = LOG_LINE.match(line[3:])
        if m:
            assert line[:3] == {"ERROR": "<3>", " WARN": "<4>", " INFO": "<6>"}[m.group(1)], line
    assert any(line.startswith("<4>") and "manager stream connect failed: " in line for line in lines)
    assert any(line.startswith("<6>") and "web mirror listening on" in line for line in lines)
    assert f"<3>Error: cannot listen on [::]:{port}: Address already in use" in lines, lines
    assert not any("Caused by" in line for line in lines)


@pytest.mark.skipif(WINDOWS, reason="the journal is systemd's")
def test_a_journal_stream_named_for_another_descriptor_changes_nothing(velmora, workdir):
    # The variable is inherited by a program whose standard error went elsewhere (a file here).
    other = workdir / "other"
    other.write_text("")
    status = os.stat(other)
    v = velmora(env={"JOURNAL_STREAM": f"{status.st_dev}:{status.st_ino}"}).start()
    v.wait_listening()
    v.quit()
    assert v.wait() == 0
    raw = v.stderr_path.read_text()
    assert "\x1b[" in raw and not re.search(r"^<\d>", raw, re.M), raw
