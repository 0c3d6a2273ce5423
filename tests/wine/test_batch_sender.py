"""A batch file in front of the real sender, as an operator or an installer sets one up
(--zentavo zentavo.bat in the working directory): plates from the manager's feed reach the sender
behind it unchanged, and none of them runs a command on the way."""

import shutil

import pytest

from conftest import harness
from fake_manager import FakeManager
from panel_calls import pages

# Passes its arguments on to the stand-in, as a wrapper does. It sets the probe variable first:
# what a %VELMORA_PROBE% in a plate gives tells whose expansion, if any, it went through.
WRAPPER = "@set VELMORA_PROBE=inner\r\n@\"{sender}\" %*\r\n"
# velmora's own value of the probe: a line that expanded it would carry this.
PROBE = {"VELMORA_PROBE": "outer"}


@pytest.fixture
def manager():
    with FakeManager() as m:
        yield m


@pytest.fixture
def batch_sender(workdir):
    """zentavo.bat in the working directory, and a cmd.exe there as well, which must never be the
    one that runs it (the stand-in would refuse cmd.exe's arguments)."""
    (workdir / "zentavo.bat").write_bytes(WRAPPER.format(sender=harness.native_path(harness.SENDER_STANDIN)).encode())
    shutil.copy(harness.SENDER_STANDIN, workdir / "cmd.exe")
    return "zentavo.bat"


def queue(*plates):
    return {"queue": [{"id": str(i), "plate": plate, "state": "production", "until_finished_s": 300}
                      for i, plate in enumerate(plates, 1)]}


def own_files(workdir):
    return sorted(p.name for p in workdir.iterdir())


# Each page: four plates as the feed gives them, and the lines they make.
HOSTILE_PAGES = [
    (['x"&echo P>pw.txt&"', "a|b", "<c>", "^d^"],
     ['1 x"&echo P>pw.txt&"', "2 a|b 5m", "3 <c> 10m", "4 ^d^ 15m"]),
    (["!PATH!", 'q"" \\"z\\"', "C:\\x\\", "(a),b;c=d"],
     ["1 !PATH!", '2 q"" \\"z\\" 5m', "3 C:\\x\\ 10m", "4 (a),b;c=d 15m"]),
]


@pytest.mark.parametrize("plates, lines", HOSTILE_PAGES, ids=["separators", "quotes-and-backslashes"])
def test_plates_reach_the_sender_behind_a_batch_file_unchanged(velmora, manager, batch_sender, sender_dir,
                                                                workdir, plates, lines):
    manager.set_greeting_event(queue(*plates))
    v = velmora("--manager-url", manager.url, "--zentavo", batch_sender, env=PROBE).start()
    v.wait_for(lambda: lines in pages(sender_dir), 30, what=f"page {lines}; pushed {pages(sender_dir)}")
    v.quit()
    assert v.wait(30) == 0
    assert "panel push failed" not in v.log_text()
    assert own_files(workdir) == ["cmd.exe", "stderr.txt", "stdout.txt", "velmora.log", "zentavo.bat"]
    assert sorted(p.name for p in sender_dir.iterdir()) == ["calls.jsonl"]


def test_variables_in_a_plate_are_not_expanded_on_the_way(velmora, manager, batch_sender, sender_dir):
    manager.set_greeting_event(queue("%VELMORA_PROBE%"))
    v = velmora("--manager-url", manager.url, "--zentavo", batch_sender, env=PROBE).start()
    v.wait_for(lambda: any(p[0] != "NO DATA" for p in pages(sender_dir)), 30, what="a page of the queue")
    v.quit()
    assert v.wait(30) == 0
    shown = {p[0] for p in pages(sender_dir)} - {"NO DATA", ""}
    # "outer" is velmora's line expanding it. The batch file's %* passes it on unchanged on
    # Windows; Wine's cmd.exe expands the variables in what it puts in for %*, with the batch
    # file's own value.
    assert shown <= {"1 %VELMORA_PROBE%", "1 inner"} and shown, shown


# Plates with every control character (within the plate: blanks at its ends are trimmed), and a
# command behind a line break: cmd.exe ends its command at a line feed, a carriage return or a
# Ctrl-Z, and the system the line at a NUL, so those reach the sender as "?"; the others reach it
# as they are, and the page goes out whole.
HOSTILE = ["AB\n&echo P>pw.txt", "\x00\x01\x02\x03\x04\x05\x06\x07\x08\t|", "|\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13",
           "\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f"]
HOSTILE_LINES = ["1 " + HOSTILE[0], "2 " + HOSTILE[1] + " 5m", "3 " + HOSTILE[2] + " 10m", "4 " + HOSTILE[3] + " 15m"]


def test_a_plate_with_characters_cmd_cannot_take_still_gives_a_whole_page(velmora, manager, batch_sender, sender_dir,
                                                                        workdir):
    manager.set_greeting_event(queue(*HOSTILE))
    v = velmora("--manager-url", manager.url, "--zentavo", batch_sender).start()
    sent = [line.translate({c: "?" for c in (0x00, 0x0A, 0x0D, 0x1A)}) for line in HOSTILE_LINES]
    v.wait_for(lambda: sent in pages(sender_dir), 30, what=f"page {sent}; pushed {pages(sender_dir)}")
    v.quit()
    assert v.wait(30) == 0
    assert "panel push failed" not in v.log_text()
    assert own_files(workdir) == ["cmd.exe", "stderr.txt", "stdout.txt", "velmora.log", "zentavo.bat"]
