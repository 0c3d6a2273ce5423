"""velmora.exe under Wine against senders that misbehave: a flood on standard error, a helper left
holding the pipes, and velmora ended outright (TerminateProcess, or its Wine process killed)
while a sender hangs."""

import os
import signal
import subprocess
import time

import pytest

from panel_calls import calls, records, set_control

FLOOD = 50_000_000
KEPT = 4096


def standins_running(sender_dir):
    """Linux ids of the live Wine processes of this test's sender stand-ins (known by their
    SENDER_STANDIN_DIR): Wine runs each Windows process as a Linux one."""
    marker = f"SENDER_STANDIN_DIR={sender_dir}".encode()
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline, open(f"/proc/{entry}/environ", "rb") as environ:
                if b"sender_standin.exe" in cmdline.read() and marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def test_flood_on_standard_error_is_cut_to_the_bound(velmora, sender_dir):
    set_control(sender_dir, exit_code=1, stderr="panel down: ", flood_stderr=FLOOD, fail_var=1)
    v = velmora().start()
    warn = v.wait_for_message(r"^panel push failed: ", timeout=60)
    assert warn == (f"panel push failed: zentavo line 1 (var 1) failed: exit code: 1: panel down: "
                    f"{'x' * (KEPT - 12)} \u2026 [{FLOOD + 12 - KEPT} bytes left out]")
    set_control(sender_dir)
    v.quit()
    assert v.wait(60) == 0
    assert os.path.getsize(v.log_path) < 16_000


def test_helper_left_by_the_sender_is_neither_a_timeout_nor_killed(velmora, sender_dir):
    set_control(sender_dir, linger_ms=6000, exit_code=4, stderr="panel busy", fail_var=1)
    v = velmora().start()
    warn = v.wait_for_message(r"^panel push failed: ", timeout=60)
    assert warn == "panel push failed: zentavo line 1 (var 1) failed: exit code: 4: panel busy"
    set_control(sender_dir)
    assert len(records(sender_dir, "lingering.jsonl")) == 1
    v.wait_for(lambda: records(sender_dir, "lingered.jsonl"), 30, what="the helper ending by itself")
    v.quit()
    assert v.wait(60) == 0
    assert "timed out" not in v.log_text()


def terminate_process(v, windows_pid):
    done = subprocess.run(["wine", "taskkill", "/F", "/PID", str(windows_pid)], capture_output=True, timeout=60)
    assert done.returncode == 0, done


def kill_wine_process(v, windows_pid):
    os.kill(v.proc.pid, signal.SIGKILL)


@pytest.mark.parametrize("end", [terminate_process, kill_wine_process])
def test_hanging_sender_ends_with_velmora(velmora, sender_dir, end):
    set_control(sender_dir, hang=1)
    v = velmora().start()
    v.wait_for(lambda: calls(sender_dir), 60, what="the sender to start")
    assert standins_running(sender_dir)
    end(v, calls(sender_dir)[0]["ppid"])
    v.proc.wait(30)
    deadline = time.monotonic() + 15
    while standins_running(sender_dir) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not standins_running(sender_dir)
