"""velmora.exe under Wine, where Windows differs from what the end-to-end suite (tests/e2e, run
against velmora.exe from a console) sees: a start without a console, the sender's Windows command
line, a log file that others may rename or delete, and Ctrl-C with and without standard handles."""

import re
import subprocess

import pytest

from conftest import CONSOLE_HOST, VERSION, wine_cmd
from fake_manager import FakeManager
from http_client import fetch
from panel_calls import calls, pages

START = ["******************************", f"starting velmora v{VERSION}"]
BLANK = ["", "", "", ""]
ODD_PLATE = 'A "B" C:\\x\\'
QUEUE = {"queue": [
    {"id": "1", "plate": ODD_PLATE, "state": "production", "until_finished_s": 300},
    {"id": "2", "plate": "Žluťoučký kůň", "state": "ready", "until_finished_s": 90},
]}
ODD_PAGE = ['1 A "B" C:\\x\\', "2 Zlutoucky kun 5m", "", ""]


@pytest.fixture
def manager():
    with FakeManager() as m:
        yield m


def wait_for_page(v, sender_dir, page, timeout=30):
    v.wait_for(lambda: page in pages(sender_dir), timeout, what=f"page {page}; pushed {pages(sender_dir)}")


def test_serves_the_feed_and_stops_on_the_quit_file(velmora, manager, sender_dir, workdir):
    manager.set_greeting_event(QUEUE)
    v = velmora("--manager-url", manager.url).start()
    listening = v.wait_listening(timeout=30)
    port = int(listening.rsplit(":", 1)[1])
    m = v.messages()
    assert m[:2] == START
    assert m[2] == "no config file found, using CLI flags and defaults"
    assert m[3].startswith("config: Config { ")
    assert v.wait_for_message(r"^connected to manager stream ") == f"connected to manager stream {manager.url}"

    # Quotes and backslashes survive the Windows command line of the sender unchanged.
    wait_for_page(v, sender_dir, ODD_PAGE)
    assert {c["host"] for c in calls(sender_dir)} == {"192.168.10.50:100"}

    body = fetch(port, "/", host="::1").body.decode()
    assert "<td>A &#34;B&#34; C:\\x\\</td>" in body and "<td>Zlutoucky kun</td>" in body, body

    # Wine's [::] listener takes IPv4 too (Linux's dual-stack default); Windows' would not.
    over_v4 = fetch(port, "/", host="127.0.0.1")
    assert over_v4.status == 200 and "<td>Zlutoucky kun</td>" in over_v4.body.decode()

    v.quit()
    assert v.wait(30) == 0
    assert not (workdir / "quit").exists()
    assert pages(sender_dir)[-1] == BLANK
    m = v.messages()
    for later in ["quit file watcher stopped", "shutting down", "outro page pushed", "panel loop stopped"]:
        assert m.index("quit file found, triggering shutdown") < m.index(later), m
    assert "Ctrl-C received, triggering shutdown" not in m


def test_log_file_can_be_renamed_and_deleted_while_running(velmora, sender_dir, workdir):
    v = velmora().start()
    listening = v.wait_listening(timeout=30)
    port = int(listening.rsplit(":", 1)[1])
    moved = wine_cmd(workdir, "move", "velmora.log", "old.log")
    assert moved.returncode == 0 and (workdir / "old.log").exists(), moved
    # velmora sees that its path names another file (none) and opens a new one there.
    reopened = "log file velmora.log was moved or deleted, opened it anew"
    v.wait_for(lambda: reopened in v.messages(), 30, what="a new log file")
    # Windows deletes an open file when its last handle closes: the name goes at velmora's exit.
    deleted = wine_cmd(workdir, "del", "old.log")
    assert deleted.returncode == 0 and not deleted.stdout and not deleted.stderr, deleted
    before = len(calls(sender_dir))
    v.wait_for(lambda: len(calls(sender_dir)) > before, 15, what="another sender run")
    assert fetch(port, "/", host="::1").status == 200
    v.quit()
    assert v.wait(30) == 0
    assert "quit file found, triggering shutdown" in v.messages(v.stderr())
    assert sorted(p.name for p in workdir.iterdir()) == ["stderr.txt", "stdout.txt", "velmora.log"]
    assert v.messages()[0] == reopened and "shutting down" in v.messages()


CSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def console_run(velmora, mode):
    """velmora.exe as started from a command prompt: console_host.exe owns the console (Wine's
    console of a terminal, so under `script`) and presses Ctrl-C once velmora serves. What the
    console shows goes to console.txt."""
    v = velmora()
    trigger = v.workdir / "press-ctrl-c"
    inner = " ".join(f"'{a}'" for a in ["wine", str(CONSOLE_HOST), mode, trigger.name, str(v.binary), *v.args])
    if mode == "inherit":
        inner += " >stdout.txt 2>stderr.txt"
    v.proc = subprocess.Popen(
        ["script", "-qec", inner, "/dev/null"],
        cwd=v.workdir, env=v.env, stdin=subprocess.DEVNULL, stdout=(v.workdir / "console.txt").open("wb"),
        stderr=subprocess.STDOUT, start_new_session=True)
    v.wait_listening(timeout=30)
    trigger.write_text("")
    return v


def console_words(v):
    """The console's text without its cursor moves and line wraps: Wine draws it for a terminal."""
    return re.sub(r"\s+", "", CSI.sub("", (v.workdir / "console.txt").read_text(errors="replace")))


@pytest.mark.parametrize("mode", ["inherit", "none"])
def test_ctrl_c_in_the_console_shuts_down(velmora, sender_dir, mode):
    v = console_run(velmora, mode)
    assert v.wait(60) == 0
    m = v.messages()
    assert "Ctrl-C received, triggering shutdown" in m, m
    for later in ["quit file watcher stopped", "shutting down", "outro page pushed", "panel loop stopped"]:
        assert later in m, m
        assert m.index("Ctrl-C received, triggering shutdown") < m.index(later), m
    assert "quit file found, triggering shutdown" not in m
    assert pages(sender_dir)[-1] == BLANK
    shown = console_words(v)
    assert "console_host:" not in shown
    if mode == "inherit":
        assert "console_host:" not in v.stderr()
        # Attaching to the console leaves a redirected standard error where it was sent.
        assert v.messages(v.stderr()) == m
        assert "startingvelmora" not in shown
    else:
        # Without standard handles the log lines go to the console.
        for message in [f"starting velmora v{VERSION}", "Ctrl-C received, triggering shutdown", "panel loop stopped"]:
            assert re.sub(r"\s+", "", message) in shown, shown
