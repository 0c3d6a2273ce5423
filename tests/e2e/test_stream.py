"""Following the manager's stream: connecting, rows reaching the panel, bad events,
error statuses, a manager that is down or restarts."""

import re
import time

import pytest

from fake_manager import FakeManager
from panel_calls import pages, wait_pages

QUEUE = {"queue": [
    {"id": "1", "plate": "1AB 2345", "state": "production", "until_finished_s": 300},
    {"id": "2", "plate": "Žluťoučký kůň", "state": "ready", "until_finished_s": 90},
    {"id": "3", "plate": "gone", "state": "delete", "until_finished_s": 999},
    {"id": "4", "plate": None, "state": None, "until_finished_s": None},
]}


@pytest.fixture
def manager():
    with FakeManager() as m:
        yield m


def wait_for_page(sender_dir, page, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if page in pages(sender_dir):
            return
        assert proc.poll() is None
        time.sleep(0.05)
    raise AssertionError(f"page {page} never pushed; pushed {pages(sender_dir)}")


def test_rows_reach_the_panel(velmora, manager, sender_dir):
    manager.set_greeting_event(QUEUE)
    v = velmora("--manager-url", manager.url).start()
    assert v.wait_for_message(r"^connected to manager stream ") == f"connected to manager stream {manager.url}"
    wait_for_page(sender_dir, ["1 1AB 2345", "2 Zlutoucky kun 5m", "3 4 7m", ""], v.proc)
    request = manager.requests[0]
    assert request.method == "GET" and request.target == "/stream"
    assert ("Accept", "text/event-stream") in request.headers
    v.quit()
    assert v.wait() == 0


def test_bad_event_drops_the_stream_and_reconnects(velmora, manager, sender_dir):
    manager.set_greeting_event(QUEUE)
    v = velmora("--manager-url", manager.url).start()
    manager.wait_for_streams(1)
    wait_for_page(sender_dir, ["1 1AB 2345", "2 Zlutoucky kun 5m", "3 4 7m", ""], v.proc)
    manager.set_greeting(b"")
    manager.push_event({"queue": [{"id": 17}]})
    warn = v.wait_for_message(r"^manager stream dropped, reconnecting: ")
    assert warn.startswith("manager stream dropped, reconnecting: parsing board feed: ")
    assert '"id"' in warn and "struct BoardOrder" in warn
    dropped_at = time.monotonic()
    manager.wait_for_connections(2, timeout=10)
    assert 1.5 <= time.monotonic() - dropped_at <= 5
    # The rows of the last good feed stay on the panel.
    seen = len(pages(sender_dir))
    wait_pages(sender_dir, seen + 1, proc=v.proc)
    assert pages(sender_dir)[-1][0] == "1 1AB 2345"
    v.quit()
    assert v.wait() == 0


def test_error_status_counts_as_a_failed_connection(velmora, manager, sender_dir):
    manager.set_status(503)
    v = velmora("--manager-url", manager.url).start()
    warn = v.wait_for_message(r"^manager stream connect failed: ")
    assert warn.startswith("manager stream connect failed: stream returned error status: ")
    assert "503" in warn and manager.url in warn
    wait_for_page(sender_dir, ["NO DATA", "", "", ""], v.proc)
    v.quit()
    assert v.wait() == 0


def test_manager_down_from_the_start(velmora, sender_dir):
    v = velmora().start()
    v.wait_for_message(r"^manager stream connect failed: stream connect failed")
    assert wait_pages(sender_dir, 1, proc=v.proc)[0] == ["NO DATA", "", "", ""]
    v.quit()
    assert v.wait() == 0


REPEATED = re.compile(r"(.*) \(repeated (\d+) times? since \d\d:\d\d:\d\d\)")


def test_a_lasting_failure_is_one_warning_and_then_a_count(velmora, manager, sender_dir):
    manager.set_status(503)
    v = velmora("--manager-url", manager.url).start()
    manager.wait_for_connections(4, timeout=20)
    wait_pages(sender_dir, 1, proc=v.proc)
    v.quit()
    assert v.wait() == 0
    attempts = manager.connection_count

    # Standard error has every line, also those after the log file was closed.
    messages = v.messages(v.stderr())
    failed = [m for m in messages if m.startswith("manager stream connect failed: ")]
    assert len(failed) == 2, failed
    first, count = failed
    m = REPEATED.fullmatch(count)
    assert m and m.group(1) == first, count
    # The first three attempts had ended when the fourth began.
    assert 2 <= int(m.group(2)) <= attempts - 1, (count, attempts)
    # Every failure still reaches the page as before: no data.
    assert pages(sender_dir)[0] == ["NO DATA", "", "", ""]


def test_a_manager_that_drops_every_stream_is_two_lines_and_then_their_counts(velmora, manager, sender_dir):
    # Every stream opens with an event that cannot be read: connected, dropped, again 2 s later.
    manager.set_greeting_event({"queue": [{"id": 17}]})
    v = velmora("--manager-url", manager.url).start()
    manager.wait_for_connections(4, timeout=20)
    wait_pages(sender_dir, 1, proc=v.proc)
    v.quit()
    assert v.wait() == 0

    messages = v.messages(v.stderr())
    for head in ("connected to manager stream ", "manager stream dropped, reconnecting: "):
        lines = [m for m in messages if m.startswith(head)]
        assert len(lines) == 2, lines
        first, count = lines
        m = REPEATED.fullmatch(count)
        # The second and third streams had ended when the fourth began.
        assert m and m.group(1) == first and int(m.group(2)) >= 2, count


def test_manager_restart_is_followed(velmora, manager, sender_dir):
    v = velmora("--manager-url", manager.url).start()
    manager.wait_for_streams(1)
    manager.push_event({"queue": []})
    manager.restart(down_for=0.5)
    v.wait_for_message(r"^manager stream dropped, reconnecting: (stream ended$|stream read error: )")
    manager.wait_for_streams(1, timeout=10)
    v.wait_for(lambda: v.messages().count(f"connected to manager stream {manager.url}") == 2,
               what="the second connection")
    v.quit()
    assert v.wait() == 0


def test_empty_queue_shows_the_clock(velmora, manager, sender_dir):
    manager.set_greeting_event({"queue": []})
    v = velmora("--manager-url", manager.url).start()
    manager.wait_for_streams(1)

    def clock_pushed():
        return any(p[2:] == ["", ""] and len(p[0]) == 10 and p[0][2] == "." and p[1][2] == ":"
                   for p in pages(sender_dir))

    v.wait_for(clock_pushed, timeout=15, what="the clock page")
    v.quit()
    assert v.wait() == 0
