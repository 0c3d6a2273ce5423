"""The panel as the sender program sees it: which lines arrive, when, and what happens when
the sender fails, hangs or is missing."""

import shutil

from harness import EXE, SENDER_STANDIN, native_path, process_gone

from panel_calls import calls, pages, set_control, wait_pages

NO_DATA = ["NO DATA", "", "", ""]
BLANK = ["", "", "", ""]


def test_no_data_at_start_and_blank_page_on_quit(velmora, sender_dir):
    v = velmora().start()
    v.wait_listening()
    first = wait_pages(sender_dir, 1, proc=v.proc)
    assert first[0] == NO_DATA
    assert all(c["host"] == "192.168.10.50:100" for c in calls(sender_dir))
    v.quit()
    assert v.wait() == 0
    assert pages(sender_dir)[-1] == BLANK
    m = v.messages()
    assert m.index("outro page pushed") < m.index("panel loop stopped")


def test_blank_page_on_ctrl_c(velmora, sender_dir):
    v = velmora("--panel-host", "panel.local:100").start()
    wait_pages(sender_dir, 1, proc=v.proc)
    v.interrupt()
    assert v.wait() == 0
    assert pages(sender_dir)[-1] == BLANK
    assert {c["host"] for c in calls(sender_dir)} == {"panel.local:100"}


def test_failing_line_is_logged_and_the_next_cycle_goes_on(velmora, sender_dir):
    set_control(sender_dir, exit_code=3, stderr="  no route to panel\n", fail_var=2)
    v = velmora().start()
    warn = v.wait_for_message(r"^panel push failed: ")
    assert warn == "panel push failed: zentavo line 2 (var 2) failed: exit code: 3: no route to panel"
    assert [c["var"] for c in calls(sender_dir)][:2] == ["1", "2"]
    set_control(sender_dir)
    wait_pages(sender_dir, 1, timeout=15, proc=v.proc)
    v.quit()
    assert v.wait() == 0


def test_hanging_sender_is_killed_after_5s(velmora, sender_dir):
    set_control(sender_dir, hang=1)
    v = velmora().start()
    warn = v.wait_for_message(r"^panel push failed: ", timeout=20)
    assert warn == "panel push failed: zentavo line 1 (var 1) timed out after 5s"
    pid = calls(sender_dir)[0]["pid"]
    assert process_gone(pid)  # killed and reaped, not a zombie
    set_control(sender_dir)
    v.quit()
    assert v.wait() == 0


def test_sender_found_in_the_working_directory_is_the_one_run(velmora, workdir, sender_dir):
    # What an installer puts there: zentavo.exe on Windows.
    shutil.copy(SENDER_STANDIN, workdir / f"zentavo{EXE}")
    v = velmora("--zentavo=").start()
    assert v.wait_for_message(r"^using panel sender ") == f"using panel sender {native_path(f'./zentavo{EXE}')}"
    assert wait_pages(sender_dir, 1, proc=v.proc)[0] == NO_DATA
    v.quit()
    assert v.wait() == 0


def test_missing_sender(velmora, workdir):
    v = velmora("--zentavo", native_path(workdir / "no-such-sender")).start()
    warn = v.wait_for_message(r"^panel push failed: ")
    assert warn.startswith(f"panel push failed: failed to spawn {native_path(workdir / 'no-such-sender')}: ")
    v.quit()
    assert v.wait() == 0
    assert any(m.startswith("outro page push failed: failed to spawn ") for m in v.messages())
    assert "panel loop stopped" in v.messages()


def test_quit_during_a_push_kills_the_sender_and_still_blanks(velmora, sender_dir):
    set_control(sender_dir, hang=1)
    v = velmora().start()
    v.wait_for(lambda: calls(sender_dir), what="the first sender run")
    hung_pid = calls(sender_dir)[0]["pid"]
    set_control(sender_dir)
    v.quit()
    assert v.wait() == 0
    assert process_gone(hung_pid)
    assert pages(sender_dir)[-1] == BLANK
    assert "panel push failed" not in v.log_text()
