"""The demo's stand-ins: velmora-manager-sim (the plant manager) and zentavo-sim (the panel
sender and its terminal view), on their own and driving the real velmora."""

import json
import os
import pty
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import MANAGER_SIM, ZENTAVO_SIM, ConsoleProgram, native_path, program


TERMINAL_CODES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
SERVING = re.compile(r"serving (http://127\.0\.0\.1:(\d+)/stream)")
BLANK = ["", "", "", ""]


class ManagerSim:
    def __init__(self, workdir, *args):
        self.stderr_path = workdir / f"manager-sim-{time.monotonic_ns()}.err"
        self.program = ConsoleProgram([MANAGER_SIM, "--port", "0", *args], stop_signal=signal.SIGTERM, cwd=workdir,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=self.stderr_path.open("wb"))
        self.proc = self.program.proc
        deadline = time.monotonic() + 10
        while not (m := SERVING.search(self.stderr())):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"manager simulator did not start:\n{self.stderr()}")
            time.sleep(0.02)
        self.url, self.port = m.group(1), int(m.group(2))

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_for_line(self, text, timeout=10):
        """Waits until the simulator has said the line (without its "velmora-manager-sim: ")."""
        deadline = time.monotonic() + timeout
        while f"velmora-manager-sim: {text}\n" not in self.stderr():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"manager simulator never said {text!r}:\n{self.stderr()}")
            time.sleep(0.02)

    def stop(self):
        try:
            if self.proc.poll() is None:
                self.program.request_stop()
                try:
                    return self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                    raise
            return self.proc.returncode
        finally:
            self.program.close()


@pytest.fixture
def manager_sim(workdir):
    started = []

    def start(*args):
        sim = ManagerSim(workdir, *args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        if sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()
        sim.program.close()


class RawStream:
    """An HTTP/1.1 client that hands back the chunks of the body exactly as framed."""

    def __init__(self, port, target="/stream", timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n".encode())
        self.file = self.sock.makefile("rb")
        self.status = int(self.file.readline().split()[1])
        self.headers = {}
        while (line := self.file.readline().rstrip(b"\r\n")):
            name, _, value = line.decode().partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def chunk(self):
        """The next chunk as text; None at the last chunk or when the connection ends."""
        size_line = self.file.readline()
        if not size_line:
            return None
        size = int(size_line.split(b";")[0], 16)
        data = self.file.read(size)
        self.file.readline()
        return None if size == 0 else data.decode()

    def chunks(self, count):
        return [self.chunk() for _ in range(count)]

    def close(self):
        self.file.close()
        self.sock.close()


def event_json(chunk):
    assert chunk.startswith("data: ") and chunk.endswith("\n\n") and "\n" not in chunk[:-2], repr(chunk)
    return json.loads(chunk[len("data: "):])


def write_script(workdir, lines):
    path = workdir / "events.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def zentavo(*args, state=None, timeout=10):
    env = dict(os.environ)
    if state is not None:
        env["ZENTAVO_SIM_STATE"] = native_path(state)
    return subprocess.run(program(ZENTAVO_SIM, *args), env=env, capture_output=True, timeout=timeout)


def panel_lines(state):
    if not state.exists():
        return BLANK
    return (state.read_text().splitlines() + BLANK)[:4]


def wait_for_panel(state, expected, timeout=20, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if panel_lines(state) == expected:
            return
        assert proc is None or proc.poll() is None, "process ended early"
        time.sleep(0.05)
    raise AssertionError(f"panel shows {panel_lines(state)}, expected {expected}")


# --- the manager simulator feeding the real velmora ----------------------------------------

BOARD_EVENT = {"queue": [
    {"id": "1", "plate": "Žďár 12", "state": "ready", "until_finished_s": 120},
    {"id": "2", "plate": "Kůň 77", "state": "delete", "until_finished_s": 600},
    {"id": "3", "plate": "Říčany 5A", "state": "production", "until_finished_s": 300},
], "plant": {"running": False}}

INTERIM_EVENT = {"data": [
    {"id": "1", "vehicle_identification_number": "Žďár 12", "Number": "Z-1", "state": "ready",
     "until_finished_s": 120},
    {"id": "2", "vehicle_identification_number": "Kůň 77", "state": "delete", "until_finished_s": 600},
    {"id": "3", "vehicle_identification_number": None, "Number": "Říčany 5A", "state": "production",
     "until_finished_s": 300},
], "plant": {"running": False}}


@pytest.mark.parametrize("event", [BOARD_EVENT, INTERIM_EVENT], ids=["board", "interim"])
def test_scripted_queue_reaches_the_panel_through_velmora(velmora, manager_sim, workdir, event):
    script = write_script(workdir, ["# what an operator saw", "", json.dumps(event, ensure_ascii=False)])
    sim = manager_sim("--script", native_path(script))
    state = workdir / "panel.txt"
    v = velmora("--manager-url", sim.url, "--zentavo", native_path(ZENTAVO_SIM),
                env={"ZENTAVO_SIM_STATE": native_path(state)}).start()
    wait_for_panel(state, ["1 Zdar 12 PAUZA", "2 Ricany 5A 2m", "", ""], proc=v.proc)
    v.quit()
    assert v.wait() == 0
    assert panel_lines(state) == BLANK
    assert "panel push failed" not in " ".join(v.messages())


# --- the manager simulator on its own ------------------------------------------------------

def test_script_directives_current_queue_and_heartbeat(manager_sim, workdir):
    script = write_script(workdir, ['{"queue": [{"id": "a"}]}', "!close", "!sleep 0.1",
                                    '{"queue": [{"id": "b"}]}'])
    sim = manager_sim("--script", native_path(script), "--heartbeat", "0.3")
    first = RawStream(sim.port)
    assert first.status == 200
    assert first.headers["content-type"] == "text/event-stream"
    assert first.headers["transfer-encoding"] == "chunked"
    assert event_json(first.chunk()) == {"queue": [{"id": "a"}]}
    assert first.chunk() is None  # !close ends the stream with the last chunk
    first.close()

    sim.wait_for_line("script done; the stream stays open")  # a new client gets the newest queue at once
    second = RawStream(sim.port)
    assert event_json(second.chunk()) == {"queue": [{"id": "b"}]}
    assert second.chunks(2) == [": ping\n\n", ": ping\n\n"]
    second.close()
    assert sim.stop() == 0


def test_disconnecting_clients_do_not_disturb_the_others(manager_sim, workdir):
    script = write_script(workdir, ['{"queue": []}'])
    sim = manager_sim("--script", native_path(script), "--heartbeat", "0.2")
    for half_request in [b"", b"GET /str", b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"]:
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", sim.port), timeout=5)
            s.sendall(half_request)
            s.close()
    dropped = RawStream(sim.port)
    dropped.chunk()
    dropped.close()
    time.sleep(0.5)  # a heartbeat is written to the dropped stream meanwhile
    stream = RawStream(sim.port)
    assert event_json(stream.chunk()) == {"queue": []}
    stream.close()
    assert RawStream(sim.port, target="/").status == 404
    assert sim.proc.poll() is None
    assert sim.stop() == 0


@pytest.mark.parametrize("layout", ["board", "interim"])
def test_same_seed_gives_the_same_events(manager_sim, layout):
    def first_events(seed, count=15):
        sim = manager_sim("--seed", str(seed), "--pace", "0.02", "--layout", layout)
        stream = RawStream(sim.port)
        events = stream.chunks(count)
        stream.close()
        sim.stop()
        return events

    run = first_events(42)
    assert run == first_events(42)
    assert run != first_events(43)


@pytest.mark.parametrize("layout,key", [("board", "queue"), ("interim", "data")])
def test_seeded_queue_moves_like_a_plant(manager_sim, layout, key):
    sim = manager_sim("--seed", "7", "--pace", "0.01", "--layout", layout)
    stream = RawStream(sim.port)
    events = [event_json(c) for c in stream.chunks(400)]
    stream.close()

    plate_key = "plate" if layout == "board" else "vehicle_identification_number"
    seen_states, running_flags, withdrawn, left, plates = set(), set(), set(), set(), set()
    previous, head = {}, None
    for doc in events:
        orders = doc[key]
        running_flags.add(doc["plant"]["running"])
        current = {o["id"]: o for o in orders}
        assert len(current) == len(orders), "ids are unique"
        for order_id, old in previous.items():
            if order_id not in current:
                # Only withdrawn orders and the finished vehicle at the head leave the queue.
                assert old["state"] == "delete" or (old["state"] == "ready" and order_id == head)
                (withdrawn if old["state"] == "delete" else left).add(order_id)
            elif old["state"] == "delete":
                raise AssertionError(f"{order_id} was sent as withdrawn more than once")
            else:
                assert current[order_id]["until_finished_s"] <= old["until_finished_s"]
        assert not (current.keys() & (withdrawn | left)), "a vehicle came back"
        for o in orders:
            seen_states.add(o["state"])
            if o[plate_key] is not None:
                plates.add(o[plate_key])
            if layout == "interim":
                assert o["Number"].startswith("ZAK-")
        previous, head = current, orders[0]["id"] if orders else None

    assert seen_states == {"production", "ready", "delete"}
    assert running_flags == {True, False}
    assert withdrawn and left
    assert any(not p.isascii() for p in plates)
    assert sim.stop() == 0


@pytest.mark.parametrize("args,message", [
    (["--port", "0x10"], "--port"),
    (["--port", "65536"], "--port"),
    (["--pace", "nan"], "--pace"),
    (["--pace", "0"], "--pace"),
    (["--layout", "json"], "--layout"),
    (["--script", "events.txt", "--seed", "1"], "excludes"),
    (["--script-interval", "1"], "requires"),
])
def test_manager_sim_rejects_bad_options(workdir, args, message):
    result = subprocess.run(program(MANAGER_SIM, *args), cwd=workdir, capture_output=True, timeout=10)
    assert result.returncode == 2
    assert message in result.stderr.decode()


@pytest.mark.parametrize("lines,message", [
    (["!pause 2"], "line 1: unknown directive"),
    (["# fine", "!sleep soon"], "line 2: !sleep"),
    (["!sleep -1"], "line 1: !sleep"),
])
def test_manager_sim_rejects_bad_scripts(workdir, lines, message):
    script = write_script(workdir, lines)
    result = subprocess.run(program(MANAGER_SIM, "--port", "0", "--script", native_path(script)), capture_output=True,
                            timeout=10)
    assert result.returncode == 1
    assert message in result.stderr.decode()


# --- zentavo-sim as the sender -------------------------------------------------------------

@pytest.mark.parametrize("args,message", [
    ([], "expected 3 arguments"),
    (["panel:100", "1"], "expected 3 arguments"),
    (["panel:100", "1", "text", "more"], "expected 3 arguments"),
    (["", "1", "text"], "HOST is empty"),
    (["panel:100", "0", "text"], "VAR must be 1, 2, 3 or 4"),
    (["panel:100", "5", "text"], "VAR must be 1, 2, 3 or 4"),
    (["panel:100", "01", "text"], "VAR must be 1, 2, 3 or 4"),
    (["panel:100", "1", "x" * 33], "TEXT is 33 bytes"),
    (["panel:100", "1", "Žďár 12"], "not ASCII"),
])
def test_sender_rejects_bad_arguments(workdir, args, message):
    state = workdir / "panel.txt"
    result = zentavo(*args, state=state)
    assert result.returncode != 0
    assert message in result.stderr.decode()
    assert not state.exists()


def test_sender_replaces_one_line_at_a_time(workdir):
    state = workdir / "panel.txt"
    steps = [
        ("2", "2 1AB 2345 12m", ["", "2 1AB 2345 12m", "", ""]),
        ("1", "x" * 32, ["x" * 32, "2 1AB 2345 12m", "", ""]),
        ("4", "a\tb \\ c", ["x" * 32, "2 1AB 2345 12m", "", "a\\x09b \\\\ c"]),
        ("2", "", ["x" * 32, "", "", "a\\x09b \\\\ c"]),
    ]
    for var, text, expected in steps:
        result = zentavo("panel:100", var, text, state=state)
        assert result.returncode == 0, result.stderr
        assert result.stderr == b""
        assert panel_lines(state) == expected


def test_sender_uses_the_working_directory_without_the_variable(workdir):
    env = {k: v for k, v in os.environ.items() if k != "ZENTAVO_SIM_STATE"}
    subprocess.run(program(ZENTAVO_SIM, "h", "3", "NO DATA"), cwd=workdir, env=env, check=True, timeout=10)
    assert panel_lines(workdir / "zentavo-panel.txt") == ["", "", "NO DATA", ""]


def test_concurrent_senders_lose_no_line(workdir):
    # velmora runs one sender at a time, but a second velmora or an operator's test run may not.
    state = workdir / "panel.txt"
    rounds = 25
    barrier = threading.Barrier(4)
    failures = []

    def sender(var):
        for i in range(rounds):
            barrier.wait()
            result = zentavo("panel:100", var, f"line {var} round {i}", state=state)
            if result.returncode != 0:
                failures.append(result.stderr)
            barrier.wait()
            if var == "1" and panel_lines(state) != [f"line {v} round {i}" for v in "1234"]:
                failures.append(f"round {i}: {panel_lines(state)}")

    threads = [threading.Thread(target=sender, args=(var,)) for var in "1234"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- zentavo-sim as the panel view ---------------------------------------------------------

def run_show_once(state, terminal):
    args = program(ZENTAVO_SIM, "--show", "--once", "--state", native_path(state))
    if not terminal:
        return subprocess.run(args, capture_output=True, timeout=10).stdout.decode()
    controller, child = pty.openpty()
    proc = subprocess.Popen(args, stdout=child, stderr=child, env={**os.environ, "TERM": "xterm-256color"})
    os.close(child)
    out = b""
    while True:
        try:
            data = os.read(controller, 4096)
        except OSError:  # the child side is closed
            break
        if not data:
            break
        out += data
    os.close(controller)
    assert proc.wait(timeout=10) == 0
    return out.decode()


@pytest.mark.parametrize("terminal", [
    pytest.param(False, id="pipe"),
    pytest.param(True, id="terminal", marks=pytest.mark.posix_only(
        "a POSIX terminal (pseudo-terminal, TERM); under Wine the bytes on it are Wine's drawing of the console, "
        "not the program's output")),
])
def test_show_draws_exactly_32_columns(workdir, terminal):
    state = workdir / "panel.txt"
    for var, text in [("1", "1 Zdar 12 PAUZA"), ("2", "2 " + "W" * 30), ("3", "tab\there")]:
        zentavo("panel:100", var, text, state=state, timeout=10).check_returncode()

    out = run_show_once(state, terminal)
    colours = TERMINAL_CODES.findall(out)
    assert bool(colours) == terminal
    rows = TERMINAL_CODES.sub("", out).replace("\r", "").splitlines()
    assert rows[0] == "┌" + "─" * 32 + "┐"
    assert rows[5] == "└" + "─" * 32 + "┘"
    inner = [row[1:-1] for row in rows[1:5]]
    assert all(row[0] == row[-1] == "│" for row in rows[1:5])
    assert [len(row) for row in inner] == [32] * 4
    assert inner == ["1 Zdar 12 PAUZA".ljust(32), "2 " + "W" * 30, "tab·here".ljust(32), " " * 32]


def test_show_of_a_missing_state_is_a_dark_panel(workdir):
    out = run_show_once(workdir / "nothing-yet.txt", terminal=False)
    assert out.splitlines()[1:5] == ["│" + " " * 32 + "│"] * 4


def test_show_follows_the_lines_until_stopped(workdir):
    state = workdir / "panel.txt"
    out_path = workdir / "view.txt"
    view = ConsoleProgram([ZENTAVO_SIM, "--show", "--state", native_path(state)], stop_signal=signal.SIGTERM,
                          stdout=out_path.open("wb"), stderr=subprocess.STDOUT)
    try:
        for text in ["1 Kun 77", "1 Ricany 5A"]:
            zentavo("panel:100", "1", text, state=state).check_returncode()
            deadline = time.monotonic() + 10
            while f"│{text.ljust(32)}│" not in out_path.read_text():
                assert time.monotonic() < deadline, out_path.read_text()
                time.sleep(0.05)
        view.request_stop()
        assert view.proc.wait(timeout=10) == 0
    finally:
        if view.proc.poll() is None:
            view.proc.kill()
            view.proc.wait()
        view.close()
