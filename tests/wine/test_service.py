"""velmora.exe as a Windows service under Wine's service manager, installed by the zip's own
install script: RUNNING once started, the orderly stop of Ctrl-C on a stop, its exit status in
the final SERVICE_STOPPED, velmora.exe's folder as its working folder, and the uninstall script.

Each test has a Wine session of its own (a copy of the suite's prefix), so that what the
service gets from the system's environment (the sender stand-in's folder, a fault made on
purpose) is set before the session, and so its service manager, starts."""

import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import harness
from fake_manager import FakeManager
from http_client import fetch
from panel_calls import pages, set_control

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "packaging" / "windows"
BLANK = ["", "", "", ""]
QUEUE = {"queue": [
    {"id": "1", "plate": "1AB 2345", "state": "production", "until_finished_s": 300},
    {"id": "2", "plate": "Žďár 12", "state": "ready", "until_finished_s": 90},
]}
QUEUE_PAGE = ["1 1AB 2345", "2 Zdar 12 5m", "", ""]
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
FAILUREFLAG_REFUSED = ("install-service: failed: sc failureflag velmora 1\n"
                       "install-service: the service velmora is installed, but the settings above failed\n")


class WineSession:
    """A Wine session of a prefix of its own, with C:\\ostrel laid out as README-Windows.txt
    says: velmora.exe and the service scripts in C:\\ostrel\\velmora, the configuration in
    C:\\ostrel\\conf, the log folder, and the sender stand-in as C:\\ostrel\\zentavo\\zentavo.exe."""

    def __init__(self, folder: Path, environment: dict):
        self.prefix = folder / "prefix"
        harness.wine.copy_prefix(harness.wine.base_prefix(), self.prefix)
        self.env = {**os.environ, "WINEPREFIX": str(self.prefix)}
        self.ostrel = self.prefix / "drive_c" / "ostrel"
        for name in ["velmora", "conf", "log", "zentavo"]:
            (self.ostrel / name).mkdir(parents=True)
        shutil.copy(harness.VELMORA, self.ostrel / "velmora" / "velmora.exe")
        for script in ["install-service.cmd", "uninstall-service.cmd"]:
            # As the zip has them: CRLF.
            text = (SCRIPTS / script).read_text()
            (self.ostrel / "velmora" / script).write_bytes(text.replace("\n", "\r\n").encode())
        shutil.copy(harness.SENDER_STANDIN, self.ostrel / "zentavo" / "zentavo.exe")
        self.log = self.ostrel / "log" / "velmora.log"
        # The system's environment is read when a session starts: set it, then start afresh.
        for name, value in environment.items():
            self.run("reg", "add", ENVIRONMENT_KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
        # Ended now if it has not ended by itself already.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        self.server("-w")
        # Kept up between commands, as a PC's session is: the service manager and its services
        # end with it. Its first program starts them, and they inherit its standard handles:
        # none that a caller waits on to close.
        self.server("-p")
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)

    def server(self, flag):
        subprocess.run(["wineserver", flag], env=self.env, timeout=60, check=True)

    def run(self, *command, check=True):
        done = subprocess.run(["wine", *command], env=self.env, capture_output=True, timeout=120)
        out = done.stdout.decode(errors="replace").replace("\r", "")
        assert not check or done.returncode == 0, f"{command}: {done.returncode}\n{out}\n{done.stderr!r}"
        return done.returncode, out

    def configure(self, text):
        (self.ostrel / "conf" / "velmora.hjson").write_text(text)

    def install(self):
        """The install script as the guide runs it; Wine's sc has no failureflag, the one
        setting the script then reports as failed."""
        status, out = self.run("cmd", "/c", r"C:\ostrel\velmora\install-service.cmd", check=False)
        assert (status, out) == (1, FAILUREFLAG_REFUSED)

    def query(self):
        """sc query velmora's fields, or None when there is no such service."""
        status, out = self.run("sc", "query", "velmora", check=False)
        if status != 0:
            return None
        return dict(re.findall(r"^\s+(\w+)\s+: (.*?)\s*$", out, re.M))

    def wait_for_state(self, state, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            fields = self.query()
            if fields and fields["STATE"].endswith(f" {state}"):
                return fields
            assert time.monotonic() < deadline, f"service not {state} within {timeout} s: {fields}\n{self.log_text()}"
            time.sleep(0.1)

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def messages(self):
        return [m.group(2) for m in map(harness.LOG_LINE.match, self.log_text().splitlines()) if m]

    def wait_for(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not predicate():
            assert time.monotonic() < deadline, f"timed out waiting for {what}\nlog:\n{self.log_text()}"
            time.sleep(0.1)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        shutil.rmtree(self.prefix, ignore_errors=True)


@pytest.fixture
def session(tmp_path, sender_dir):
    """A factory: a session with the sender stand-in's folder and the given variables in the
    system's environment, which the service inherits."""
    made = []

    def make(**environment):
        s = WineSession(tmp_path, {"SENDER_STANDIN_DIR": harness.native_path(sender_dir), **environment})
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def config(port, manager_url):
    return f"port: {port}\nmanager_url: {manager_url}\nlog_path: \\ostrel\\log\\velmora.log\n"


def exit_codes(fields):
    return fields["WIN32_EXIT_CODE"].split()[0], fields["SERVICE_EXIT_CODE"].split()[0]


def test_the_service_runs_in_its_folder_and_stops_in_order(session, sender_dir):
    s = session()
    port = harness.free_port()
    with FakeManager() as manager:
        manager.set_greeting_event(QUEUE)
        s.configure(config(port, manager.url))
        s.install()
        status, out = s.run("net", "start", "velmora")
        assert "service was started successfully" in out, out
        fields = s.wait_for_state("RUNNING")
        assert exit_codes(fields) == ("0", "0")
        s.wait_for(lambda: QUEUE_PAGE in pages(sender_dir), f"the queue's page; pushed {pages(sender_dir)}")
        assert fetch(port, "/", host="::1").status == 200

        # The relative places are C:\ostrel\velmora's, not the system folder's.
        m = s.messages()
        assert "using config from ..\\conf\\velmora.hjson" in m, m
        assert "using panel sender ..\\zentavo\\zentavo.exe" in m, m

        # Slow sender runs keep the stop pending long enough to watch its reports.
        set_control(sender_dir, delay_ms=1000)
        status, out = s.run("net", "stop", "velmora")
        pending = s.wait_for_state("STOP_PENDING", timeout=30)
        assert pending["WAIT_HINT"] == "0x4e20", pending  # 20 s
        checkpoints = {int(pending["CHECKPOINT"], 16)}
        fields = s.query()
        deadline = time.monotonic() + 60
        while fields["STATE"].endswith(" STOP_PENDING"):
            assert time.monotonic() < deadline, f"still stopping after 60 s: {fields}\n{s.log_text()}"
            checkpoints.add(int(fields["CHECKPOINT"], 16))
            time.sleep(0.1)
            fields = s.query()
        assert fields["STATE"].endswith(" STOPPED"), fields
        assert exit_codes(fields) == ("0", "0")

    # The first of at least two reports of a stop that takes several seconds (one every 2 s).
    assert min(checkpoints) >= 1 and max(checkpoints) >= 2, checkpoints
    assert pages(sender_dir)[-1] == BLANK
    m = s.messages()
    order = ["service stop requested", "SIGTERM received, triggering shutdown", "shutting down", "outro page pushed",
             "panel loop stopped"]
    assert [m.index(line) for line in order] == sorted(m.index(line) for line in order), m
    assert "quit file found, triggering shutdown" not in m

    status, out = s.run("cmd", "/c", r"C:\ostrel\velmora\uninstall-service.cmd")
    assert out == "uninstall-service: the service velmora is removed\n"
    s.wait_for(lambda: s.query() is None, "the service to be removed")


@pytest.mark.parametrize("how, environment, port_taken, codes, line", [
    ("quit file", {}, False, ("0", "0"), "quit file found, triggering shutdown"),
    ("fault", {"VELMORA_TEST_FAULT": "panel loop"}, False, ("1066", "101"),
     "the panel loop ended by an internal fault, shutting down"),
    ("start-up failure", {}, True, ("1066", "1"), "start-up failed: cannot listen on [::]:"),
])
def test_the_final_status_carries_the_exit_status(session, sender_dir, how, environment, port_taken, codes, line):
    s = session(**environment)
    port = harness.free_port()
    s.configure(config(port, harness.closed_manager_url()))
    s.install()
    holder = None
    if port_taken:
        # The port held by another program: start-up fails once the log is open.
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.bind(("::", port))
        holder.listen()
    try:
        s.run("net", "start", "velmora", check=False)
        if how == "quit file":
            s.wait_for_state("RUNNING")
            s.wait_for(lambda: pages(sender_dir), "a first page")
            (s.ostrel / "velmora" / "quit").write_text("")
        fields = s.wait_for_state("STOPPED")
    finally:
        if holder:
            holder.close()
    assert exit_codes(fields) == codes, fields
    m = s.messages()
    assert any(message.startswith(line) for message in m), m
    assert not (s.ostrel / "velmora" / "quit").exists()
    if how != "start-up failure":
        assert pages(sender_dir)[-1] == BLANK
