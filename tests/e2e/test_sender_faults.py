"""Senders that misbehave against the real velmora: floods on standard output or error, a helper
left holding the pipes, and velmora killed outright while a sender hangs."""

import os
import signal
import subprocess
import time

import pytest

from harness import WINDOWS, process_gone
from http_client import fetch
from panel_calls import calls, records, set_control

FLOOD = 200_000_000
KEPT = 4096


def alive(pid):
    """Whether the process with this id (as the platform under test numbers them) still runs; on
    Linux a zombie has ended."""
    if WINDOWS:
        return not process_gone(pid)
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def web_port(v):
    return int(v.wait_listening().rsplit(":", 1)[1])


@pytest.mark.parametrize("control, expected", [
    # 200 MB on standard error, then exit 1: the message keeps 4 KiB and says what is missing.
    ({"exit_code": 1, "stderr": "panel down: ", "flood_stderr": FLOOD, "fail_var": 1},
     f"panel push failed: zentavo line 1 (var 1) failed: exit code: 1: panel down: {'x' * (KEPT - 12)}"
     f" \u2026 [{FLOOD + 12 - KEPT} bytes left out]"),
    # 200 MB on standard output with success: read and dropped, the page goes out.
    ({"flood_stdout": FLOOD, "fail_var": 1}, None),
    # A flood that never exits still meets the limit.
    ({"flood_stderr": FLOOD, "hang": 1, "fail_var": 1}, "panel push failed: zentavo line 1 (var 1) timed out after 5s"),
])
def test_flooding_sender_keeps_log_and_page_small(velmora, sender_dir, control, expected):
    set_control(sender_dir, **control)
    v = velmora().start()
    port = web_port(v)
    if expected is None:
        v.wait_for(lambda: len(calls(sender_dir)) >= 4, 20, what="a whole page")
        assert "panel push failed" not in v.log_text()
    else:
        assert v.wait_for_message(r"^panel push failed: ", timeout=20) == expected
        body = fetch(port, "/").body
        assert len(body) < 16_000
        assert ("bytes left out" in expected) == (b"bytes left out" in body)
    assert os.path.getsize(v.log_path) < 16_000
    set_control(sender_dir)
    v.quit()
    assert v.wait(30) == 0


@pytest.mark.parametrize("control, expected", [
    ({"linger_ms": 4000}, None),
    ({"linger_ms": 4000, "exit_code": 4, "stderr": "panel busy", "fail_var": 2},
     "panel push failed: zentavo line 2 (var 2) failed: exit code: 4: panel busy"),
])
def test_helper_left_by_the_sender_neither_times_out_nor_is_killed(velmora, sender_dir, control, expected):
    set_control(sender_dir, **control)
    v = velmora().start()
    if expected is None:
        v.wait_for(lambda: len(calls(sender_dir)) >= 4, 10, what="a whole page")
    else:
        assert v.wait_for_message(r"^panel push failed: ", timeout=10) == expected
    set_control(sender_dir)
    helpers = [r["linger_pid"] for r in records(sender_dir, "lingering.jsonl")]
    assert helpers and alive(helpers[0])  # the page went out while the first helper still ran
    assert "timed out" not in v.log_text()
    v.wait_for(lambda: len(records(sender_dir, "lingered.jsonl")) >= len(helpers), 15,
               what="every helper ending by itself")
    v.quit()
    assert v.wait(30) == 0


# Each ending gets the velmora started and velmora's process id as the platform under test
# numbers it (on Windows, not that of its Wine process).
def killed_by(number):
    def end(v, velmora_id):
        os.kill(v.proc.pid, number)

    return end


def terminate_process(v, velmora_id):
    """Windows' own hard end, as Task Manager's "End task" or `taskkill /F` does it."""
    done = subprocess.run(["wine", "taskkill", "/F", "/PID", str(velmora_id)], capture_output=True, timeout=60)
    assert done.returncode == 0, done


# On Windows: TerminateProcess, and velmora's Wine process killed outright by Linux, so that Wine
# itself gets no say in how it ends.
ENDINGS = {"terminate-process": terminate_process, "wine-process-killed": killed_by(signal.SIGKILL)} if WINDOWS \
    else {"SIGKILL": killed_by(signal.SIGKILL), "SIGSEGV": killed_by(signal.SIGSEGV)}


@pytest.mark.parametrize("end", ENDINGS.values(), ids=ENDINGS.keys())
def test_sender_ends_with_velmora_killed_outright(velmora, sender_dir, end):
    set_control(sender_dir, hang=1)
    # Under ASan its own SIGSEGV handler would report the signal as a fault of velmora's; the
    # test wants the plain crash.
    asan = os.environ.get("ASAN_OPTIONS")
    v = velmora(env={"ASAN_OPTIONS": asan + ":handle_segv=0"} if asan else None)
    v.from_console = False  # on Windows, so that the process started is velmora's own, not a console host
    v.start()
    v.wait_for(lambda: calls(sender_dir), 10, what="the sender to start")
    sender = calls(sender_dir)[0]
    assert alive(sender["pid"])
    end(v, sender["ppid"])
    v.proc.wait(10)
    deadline = time.monotonic() + 5
    while alive(sender["pid"]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(sender["pid"])
