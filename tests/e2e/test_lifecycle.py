"""Start-up, logging set-up, the shutdown triggers and the exit statuses of the real binary."""

import os
import re
import signal
import socket

import pytest

from harness import LOG_LINE, VERSION, WINDOWS, assert_cannot_listen, free_port
from panel_calls import calls, pages, set_control, wait_pages

START = ["******************************", f"starting velmora v{VERSION}"]
BLANK = ["", "", "", ""]
# The long-running tasks, as VELMORA_TEST_FAULT names them in a test build.
TASKS = ["stream loop", "panel loop", "signal watcher", "quit file watcher", "web server"]


def start_and_serve(v):
    v.start()
    v.wait_listening()
    return v


def assert_in_order(messages, expected):
    positions = [messages.index(m) for m in expected]
    assert positions == sorted(positions), messages


def test_quit_file_shuts_down_in_order(velmora, workdir):
    v = start_and_serve(velmora())
    v.quit()
    assert v.wait() == 0
    assert not (workdir / "quit").exists()
    m = v.messages()
    assert m[:2] == START
    assert m[2] == "no config file found, using CLI flags and defaults"
    assert m[3].startswith("config: Config { ")
    assert_in_order(m, ["quit file found, triggering shutdown", "quit file watcher stopped"])
    assert_in_order(m, ["quit file found, triggering shutdown", "shutting down"])
    assert_in_order(m, ["quit file found, triggering shutdown", "outro page pushed", "panel loop stopped"])
    assert "Ctrl-C received, triggering shutdown" not in m


def test_ctrl_c_shuts_down(velmora, workdir):
    v = start_and_serve(velmora())
    v.interrupt()
    assert v.wait() == 0
    m = v.messages()
    # The watcher and the server react to the same cancellation, in either order.
    assert_in_order(m, ["Ctrl-C received, triggering shutdown", "quit file watcher stopped"])
    assert_in_order(m, ["Ctrl-C received, triggering shutdown", "shutting down"])
    assert "quit file found, triggering shutdown" not in m
    assert "panel loop stopped" in m


def test_second_ctrl_c_during_the_closing_page_is_logged_and_ignored(velmora, sender_dir):
    v = start_and_serve(velmora())
    wait_pages(sender_dir, 1, proc=v.proc)
    set_control(sender_dir, delay_ms=1500)  # each line of the closing page takes that long
    v.interrupt()
    # The closing page's first line is under way: the only page here whose first line is empty.
    v.wait_for(lambda: any(c["var"] == "1" and c["text"] == "" for c in calls(sender_dir)), what="the closing page")
    v.interrupt()
    assert v.wait(timeout=60) == 0
    assert pages(sender_dir)[-1] == BLANK
    m = v.messages()
    assert m.count("Ctrl-C received, triggering shutdown") == 1
    assert "Ctrl-C received, already shutting down" in m
    assert "outro page pushed" in m


# The line each stop signal's trigger logs.
SIGNAL_NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


@pytest.mark.skipif(WINDOWS, reason="POSIX signals sent from outside; on Windows a stop request reaches velmora.exe "
                    "as Ctrl-C or, from the service's stop control, as a raised SIGTERM (the unit tests')")
@pytest.mark.parametrize("first, later", [
    (signal.SIGTERM, signal.SIGTERM),
    (signal.SIGHUP, signal.SIGHUP),
    (signal.SIGTERM, signal.SIGINT),
    (signal.SIGINT, signal.SIGHUP),
], ids=["term-term", "hup-hup", "term-int", "int-hup"])
def test_a_stop_signal_shuts_down_in_order_and_a_later_one_is_logged_and_ignored(velmora, sender_dir, first, later):
    """kill, a service or container manager's stop, a closed terminal: the same orderly stop as
    Ctrl-C, and a signal during the closing page neither ends the process nor cuts the page."""
    v = start_and_serve(velmora())
    wait_pages(sender_dir, 1, proc=v.proc)
    set_control(sender_dir, delay_ms=1500)  # each line of the closing page takes that long
    os.kill(v.proc.pid, first)
    v.wait_for(lambda: any(c["var"] == "1" and c["text"] == "" for c in calls(sender_dir)), what="the closing page")
    os.kill(v.proc.pid, later)
    assert v.wait(timeout=60) == 0
    assert pages(sender_dir)[-1] == BLANK
    m = v.messages()
    trigger = f"{SIGNAL_NAMES[first]} received, triggering shutdown"
    assert [x for x in m if x.endswith(" received, triggering shutdown")] == [trigger], m
    assert f"{SIGNAL_NAMES[later]} received, already shutting down" in m
    assert_in_order(m, [trigger, "shutting down"])
    assert_in_order(m, [trigger, "outro page pushed", "panel loop stopped"])


@pytest.mark.parametrize("task", TASKS)
def test_a_task_that_faults_ends_velmora_after_blanking_the_panel(velmora, sender_dir, task):
    v = velmora(env={"VELMORA_TEST_FAULT": task})
    assert v.run_to_end(timeout=60) == 101
    assert pages(sender_dir)[-1] == BLANK
    m = v.messages()
    assert f"panic at <unknown>: fault injected into the {task}" in m
    assert_in_order(m, [f"the {task} ended by an internal fault, shutting down", "shutting down"])
    assert "outro page pushed" in m


def test_a_poisoned_snapshot_lock_ends_velmora_at_the_next_access(velmora, sender_dir):
    # The web server poisons it as it starts; the stream loop's next write (a connect failure
    # every 2 s here) or the panel loop's next read meets it.
    v = velmora(env={"VELMORA_TEST_FAULT": "poisoned lock"})
    assert v.run_to_end(timeout=60) == 101
    assert pages(sender_dir)[-1] == BLANK
    m = v.messages()
    assert any(re.fullmatch(r"panic at src/core/model\.cpp:\d+: snapshot lock poisoned", x) for x in m), m
    faulted = [x for x in m if x.endswith(" ended by an internal fault, shutting down")]
    assert faulted and faulted[0] in ("the stream loop ended by an internal fault, shutting down",
                                      "the panel loop ended by an internal fault, shutting down"), m
    assert "outro page pushed" in m


def test_stale_quit_file_is_removed_and_run_goes_on(velmora, workdir):
    (workdir / "quit").write_text("left over")
    v = start_and_serve(velmora())
    assert not (workdir / "quit").exists()
    m = v.messages()
    assert m.index("stale quit file found, removed") == m.index(next(x for x in m if x.startswith("config: "))) + 1
    assert v.proc.poll() is None
    v.quit()
    assert v.wait() == 0


def test_quit_directory_cannot_be_removed_and_stops_the_run(velmora, workdir):
    (workdir / "quit").mkdir()
    v = velmora()
    assert v.run_to_end() == 0
    m = v.messages()
    errors = [x for x in m if x.startswith("cannot remove quit file quit: ")]
    assert len(errors) >= 2  # the stale check and the watcher's first check
    assert "stale quit file found, removed" in m
    assert "quit file found, triggering shutdown" in m


def test_log_line_layout_in_file_and_on_stderr(velmora, workdir):
    v = start_and_serve(velmora())
    v.quit()
    assert v.wait() == 0
    file_lines = v.log_text().splitlines()
    assert file_lines and all(LOG_LINE.match(line) for line in file_lines), file_lines
    assert "\x1b[" not in v.log_text()
    raw_err = v.stderr_path.read_text()
    assert "\x1b[" in raw_err  # colours on stderr only
    assert v.messages(v.stderr()) == v.messages()


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_no_color_turns_the_stderr_colours_off(velmora, no_color, coloured):
    v = start_and_serve(velmora(env={} if no_color is None else {"NO_COLOR": no_color}))
    v.quit()
    assert v.wait() == 0
    raw_err = v.stderr_path.read_text()
    assert ("\x1b[" in raw_err) == coloured
    assert v.messages(v.stderr()) == v.messages()


def test_existing_log_is_appended_to(velmora, workdir):
    (workdir / "velmora.log").write_text("old line\n")
    v = start_and_serve(velmora())
    v.quit()
    assert v.wait() == 0
    text = v.log_text()
    assert text.startswith("old line\n")
    assert re.search(r" INFO velmora: \*{30}\n", text)


@pytest.mark.parametrize("log_path", ["-", "missing-dir/velmora.log"])
def test_no_log_file_and_no_warning(velmora, workdir, log_path):
    v = start_and_serve(velmora("--log-path", log_path, log_path=None))
    v.quit()
    assert v.wait() == 0
    err = v.stderr()
    assert "warning" not in err
    assert v.messages(err)[:2] == START
    assert not (workdir / "missing-dir").exists()
    assert sorted(p.name for p in workdir.iterdir()) == ["stderr.txt", "stdout.txt"]


def test_directory_as_log_path_warns_and_logs_to_stderr(velmora, workdir):
    (workdir / "logs").mkdir()
    v = velmora("--log-path", "logs", log_path=None)
    v.start()
    v.wait_for_message(r"^web mirror listening on ", source="stderr")
    v.quit()
    assert v.wait() == 0
    first = v.stderr().splitlines()[0]
    assert re.fullmatch(r"warning: file logging disabled \(.+\); using stderr only", first), first


def test_port_in_use_fails_start_up(velmora, workdir):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as busy:
        busy.bind(("::", 0))
        busy.listen()
        port = busy.getsockname()[1]
        v = velmora("--port", str(port))
        assert v.run_to_end() == 1
    assert_cannot_listen(v, port)
    # Also where the operator of a windowless program looks.
    assert v.messages()[-1].startswith(f"start-up failed: cannot listen on [::]:{port}: "), v.messages()


def test_port_zero_is_logged_as_given(velmora):
    v = start_and_serve(velmora("--port", "0"))
    assert "web mirror listening on [::]:0" in v.messages()
    v.quit()
    assert v.wait() == 0


def test_log_filter_variable(velmora, workdir):
    v = velmora(env={"VELMORA_LOG": "velmora=warn"}).start()
    warning = re.compile(r"^\S+ \S+ +WARN velmora: ", re.M)
    v.wait_for(lambda: warning.search(v.stderr()), what="a warning on stderr")
    v.quit()
    assert v.wait() == 0
    levels = re.findall(r"^\S+ \S+ +(\w+) velmora: ", v.stderr(), re.M)
    assert levels and set(levels) == {"WARN"}  # the connect failures; no INFO line
