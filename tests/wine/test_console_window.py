"""The sender that velmora.exe starts opens no console window, seen on a real X display (Xvfb).

velmora is started as Explorer would start it: by a GUI program with no console (gui_host.exe),
so velmora has no console either, and a console program it started without CREATE_NO_WINDOW
would get a console of its own, with a window. That such a window does show, and is found, is
checked first in the same session: gui_host.exe starting the sender stand-in itself."""

import os
import re
import select
import shutil
import subprocess
import time

import pytest

from conftest import GUI_HOST, harness
from panel_calls import calls, set_control

# Each sender run stays this long; a console window shows well within it (about 1 s after the
# start under Wine 8, the start of a fresh session included).
SENDER_LIFE_MS = 1500


@pytest.fixture
def display():
    """A display of this test's own: the rest of the suite runs without one."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], 15)
        number = os.read(read_end, 32).decode().strip() if ready else ""
        assert number, "Xvfb did not report a display number within 15 s"
        yield f":{number}"
    finally:
        os.close(read_end)
        server.terminate()
        server.wait(10)


@pytest.fixture
def wine_on_display(display, tmp_path):
    """The environment of a Wine session that draws on the display.

    A session's desktop takes the display of the program that starts it and keeps it while any
    program of the session runs; the suite's session started without a display, so its windows
    are drawn nowhere. A copy of the prefix gets a session (wineserver) of its own."""
    source = harness.wine.base_prefix()
    assert (source / "system.reg").exists(), f"{source} has no registry on disk yet (its wineserver saves it at exit)"
    prefix = tmp_path / "prefix"
    harness.wine.copy_prefix(source, prefix)
    env = {"WINEPREFIX": str(prefix), "DISPLAY": display}
    try:
        yield env
    finally:
        subprocess.run(["wineserver", "-k"], env={**os.environ, **env}, timeout=30)
        shutil.rmtree(prefix, ignore_errors=True)


WINDOW = re.compile(r"^\s+(0x[0-9a-f]+) (.*)$", re.M)


def top_level_windows(display):
    """id -> xwininfo's description (title, class, geometry) of every window on the root."""
    listed = subprocess.run(["xwininfo", "-root", "-children", "-display", display], capture_output=True, text=True,
                            timeout=10, check=True)
    return dict(WINDOW.findall(listed.stdout))


def viewable(display, window):
    # A window gone in the meantime is an error here, and was not viewable either.
    shown = subprocess.run(["xwininfo", "-id", window, "-display", display], capture_output=True, text=True,
                           timeout=10)
    return "Map State: IsViewable" in shown.stdout


def windows_shown_until(display, before, done, timeout):
    """The top-level windows, absent from `before`, that were seen on screen before done()."""
    shown = {}
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, f"not done within {timeout} s; windows seen: {shown}"
        for window, description in top_level_windows(display).items():
            if window not in before and window not in shown and viewable(display, window):
                shown[window] = description
        time.sleep(0.1)
    return shown


def console_windows(shown):
    return [d for d in shown.values() if '("conhost.exe" ' in d]


def test_the_sender_gets_no_console_window(velmora, sender_dir, wine_on_display):
    display = wine_on_display["DISPLAY"]
    set_control(sender_dir, delay_ms=SENDER_LIFE_MS)

    # A console program started without CREATE_NO_WINDOW by a parent with no console.
    env = {**os.environ, **wine_on_display, "SENDER_STANDIN_DIR": str(sender_dir)}
    before = top_level_windows(display)
    control = subprocess.Popen(["wine", str(GUI_HOST), str(harness.SENDER_STANDIN), "host", "1", "text"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        shown = windows_shown_until(display, before, lambda: control.poll() is not None, 60)
    finally:
        if control.poll() is None:
            control.kill()
        control.wait(10)
    assert control.returncode == 0, control.stderr.read()
    assert console_windows(shown), f"no console window for a sender started without CREATE_NO_WINDOW: {shown}"

    # velmora.exe, started the same way, watched over two whole runs of the same sender.
    v = velmora(env=wine_on_display)
    v.host = [GUI_HOST]
    before = top_level_windows(display)
    runs_before = len(calls(sender_dir))
    v.start()
    two_runs_ended = lambda: len(calls(sender_dir)) >= runs_before + 3  # noqa: E731
    shown = windows_shown_until(display, before, lambda: two_runs_ended() or v.proc.poll() is not None, 60)
    set_control(sender_dir)  # the outro page need not wait for slow senders
    v.quit()
    assert v.wait(30) == 0
    assert two_runs_ended()
    assert shown == {}, f"windows shown while velmora ran the sender: {shown}"
