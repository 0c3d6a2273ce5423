"""Long queues scroll page by page, every 5 s, and the rotation restarts when the queue shrinks."""

import time

from fake_manager import FakeManager
from harness import WINDOWS
from panel_calls import pages, wait_pages


def board(n, running=None):
    feed = {"queue": [{"id": str(i), "plate": f"P{i}", "state": "ready", "until_finished_s": 60}
                      for i in range(1, n + 1)]}
    if running is not None:
        feed["plant"] = {"running": running}
    return feed


def queue_pages(sender_dir):
    """Pages showing rows (not the NO DATA page before the first feed)."""
    return [p for p in pages(sender_dir) if p[0].split(" ")[0].isdigit()]


def test_nine_rows_rotate_and_reset_when_the_queue_shrinks(velmora, sender_dir):
    with FakeManager() as manager:
        manager.set_greeting_event(board(9))
        v = velmora("--manager-url", manager.url).start()
        v.wait_for(lambda: len(queue_pages(sender_dir)) >= 4, timeout=40, what="four queue pages")
        got = queue_pages(sender_dir)[:4]
        assert got[0] == ["1 P1", "2 P2 1m", "3 P3 2m", "4 P4 3m"]
        assert got[1] == ["5 P5 4m", "6 P6 5m", "7 P7 6m", "8 P8 7m"]
        assert got[2] == ["9 P9 8m", "", "", ""]
        assert got[3] == got[0]
        # Wait until page 3 of 3 was just pushed, then shrink to one page.
        v.wait_for(lambda: queue_pages(sender_dir)[-1][0] == "5 P5 4m", timeout=20, what="page 2")
        manager.push_event(board(3))
        before = len(pages(sender_dir))
        wait_pages(sender_dir, before + 1, timeout=20, proc=v.proc)
        assert pages(sender_dir)[before] == ["1 P1", "2 P2 1m", "3 P3 2m", ""]
        v.quit()
        assert v.wait() == 0


# A cycle is one push, four runs of the sender, and then 5 s. Under Wine a run starts up to
# several times slower than on Linux (0.2 to 0.75 s alone, about 2 s a push on two loaded
# cores), so two cycles may take that much longer there.
LONGEST_TWO_CYCLES = 17 if WINDOWS else 13


def test_pages_come_about_every_five_seconds(velmora, sender_dir):
    with FakeManager() as manager:
        manager.set_greeting_event(board(5))
        v = velmora("--manager-url", manager.url).start()
        v.wait_for(lambda: len(queue_pages(sender_dir)) >= 1, timeout=15, what="a queue page")
        first = time.monotonic()
        count = len(pages(sender_dir))
        wait_pages(sender_dir, count + 2, timeout=20, proc=v.proc)
        assert 8 <= time.monotonic() - first <= LONGEST_TWO_CYCLES
        v.quit()
        assert v.wait() == 0


def test_paused_plant_marks_the_first_row(velmora, sender_dir):
    with FakeManager() as manager:
        manager.set_greeting_event(board(2, running=False))
        v = velmora("--manager-url", manager.url).start()
        v.wait_for(lambda: ["1 P1 PAUZA", "2 P2 1m", "", ""] in pages(sender_dir), timeout=15, what="PAUZA")
        v.quit()
        assert v.wait() == 0
