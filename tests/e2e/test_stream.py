"""Following the manager's stream: connecting, rows reaching the panel, bad events,
error statuses, a manager that is down or restarts."""

import datetime
import re
import time

import pytest

from fake_manager import FakeManager, RawPeer
from harness import escape, free_port, get_page, wait_page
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


DROPPED = "manager stream dropped, reconnecting: "
TIMED_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) +\w+ velmora: (.*)$")
DATA_LINE = re.compile(r'Data:\s*<span class="(?:ok|error)">(OK|CHYBA)</span>\s*(?:\((.*?)\))?\s*</div>', re.S)


def times_of(v, prefix):
    """When each log line whose message starts with the prefix was written, in order."""
    out = []
    for line in v.log_text().splitlines():
        m = TIMED_LINE.match(line)
        if m and m.group(2).startswith(prefix):
            out.append(datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f"))
    return out


def data_line(body):
    """The page's Data line: ("OK" or "CHYBA", the text in parentheses or None)."""
    m = DATA_LINE.search(body.decode("utf-8"))
    assert m, body.decode("utf-8", "replace")
    return m.group(1), m.group(2)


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


def test_bad_event_is_shown_until_the_next_good_feed(velmora, manager, sender_dir):
    manager.set_greeting_event(QUEUE)
    port = free_port()
    v = velmora("--manager-url", manager.url, "--port", str(port)).start()
    manager.wait_for_streams(1)
    wait_for_page(sender_dir, ["1 1AB 2345", "2 Zlutoucky kun 5m", "3 4 7m", ""], v.proc)
    manager.set_greeting(b"")
    manager.push_event({"queue": [{"id": 17}]})
    warn = v.wait_for_message(r"^manager stream dropped, reconnecting: ")
    assert warn.startswith("manager stream dropped, reconnecting: parsing board feed: ")
    assert '"id"' in warn and "struct BoardOrder" in warn
    error = warn.removeprefix(DROPPED)
    # The panel and the page no longer show the queue as current, and the page says why.
    body = wait_page(v, port, lambda t: escape(error) in t, "the reason on the page")
    assert data_line(body) == ("CHYBA", escape(error))
    assert b'<div class="big error">NO DATA</div>' in body
    wait_for_page(sender_dir, ["NO DATA", "", "", ""], v.proc)
    # The reconnection waits out the back-off.
    manager.wait_for_connections(2, timeout=10)
    connected = v.wait_for(lambda: times_of(v, "connected to manager stream ")[1:], what="the second connection")
    assert (connected[0] - times_of(v, DROPPED)[0]).total_seconds() >= 1.9
    # The next good feed clears it.
    manager.push_event(QUEUE)
    body = wait_page(v, port, lambda t: "CHYBA" not in t.split("Panel:")[0], "Data: OK again")
    assert data_line(body) == ("OK", None)
    assert "<td>1AB 2345</td>" in body.decode("utf-8")
    v.quit()
    assert v.wait() == 0


def event(plate, line_end=b"\n"):
    data = ('{"queue":[{"id":"1","plate":"%s","state":"ready","until_finished_s":60}]}' % plate).encode("latin-1")
    return b"data: " + data + line_end + line_end


def answer(fields, body):
    """A whole response that ends with its body."""
    return b"HTTP/1.1 200 OK\r\n" + fields + b"Content-Length: %d\r\n\r\n" % len(body) + body


EVENTS = b"Content-Type: text/event-stream\r\n"
OPEN_EVENTS = b"HTTP/1.1 200 OK\r\n" + EVENTS + b"\r\n"  # then held open, the body ending with it

# What the manager sends, what velmora logs when the stream drops (None: it stays open), and
# what the page's Data line then says: the text in parentheses, or None for "OK".
ENDINGS = {
    "a plate in Windows-1250": (
        OPEN_EVENTS + event("A 1") + event("\xe9"),
        "SSE event is not valid UTF-8: invalid UTF-8 byte sequence in line 1", "failing"),
    "data that is not JSON": (
        OPEN_EVENTS + event("A 1") + b"data: plain words\n\n",
        "SSE data is not valid JSON: syntax error at line 1, column 1", "failing"),
    "JSON that is not a feed": (
        OPEN_EVENTS + event("A 1") + b'data: {"vehicles": []}\n\n',
        "unrecognized manager feed shape (no 'queue' or 'data' key)", "failing"),
    "an event over 16 MiB": (
        OPEN_EVENTS + event("A 1") + b"data: " + b"x" * (16 * 1024 * 1024 + 1),
        "SSE event exceeds the 16 MiB limit", "failing"),
    "a web page": (
        answer(b"Content-Type: text/html; charset=utf-8\r\n", b"<html><body>It works!</body></html>"),
        "stream ended (the manager answered text/html, not text/event-stream)", "failing"),
    "an answer without a type": (
        answer(b"", b"hello"),
        "stream ended (the manager answered with no Content-Type, not text/event-stream)", "failing"),
    "an event stream that ends before its first feed": (answer(EVENTS, b": hi\n\n"), "stream ended", "failing"),
    "feeds of another type": (answer(b"Content-Type: text/plain\r\n", event("A 1")), "stream ended", "ok"),
    "an event stream that ends after a feed": (answer(EVENTS, event("A 1")), "stream ended", "ok"),
    "a byte order mark before the first event": (OPEN_EVENTS + b"\xef\xbb\xbf" + event("A 1"), None, "ok"),
    "invalid UTF-8 in ignored lines": (
        OPEN_EVENTS + b": \xe9\nevent: \xff\nid: \xc3\n" + event("A 1")[:-1] + b"retry: \xfe\n\n", None, "ok"),
}


@pytest.mark.parametrize("name", ENDINGS)
def test_what_ended_the_stream_is_on_the_page_and_in_the_log(velmora, name):
    response, error, health = ENDINGS[name]
    with RawPeer({"/stream": response}) as peer:
        port = free_port()
        v = velmora("--manager-url", peer.url, "--port", str(port)).start()
        v.wait_for_message(r"^connected to manager stream ")
        if error is not None:
            assert v.wait_for_message(r"^manager stream dropped") == DROPPED + error
        if health == "failing":
            body = wait_page(v, port, lambda t: escape(error) in t, "the reason on the page")
            assert data_line(body) == ("CHYBA", escape(error))
            assert b'<div class="big error">NO DATA</div>' in body
        else:
            body = wait_page(v, port, lambda t: "<td>A 1</td>" in t, "the row")
            assert data_line(body) == ("OK", None)
            if error is None:
                assert not [m for m in v.messages() if m.startswith("manager stream")], v.messages()
            else:
                # The stream is opened again and again; the page stays on the current queue.
                v.wait_for(lambda: v.messages().count(DROPPED + error) >= 2, what="the second ending")
                assert data_line(get_page(port)) == ("OK", None)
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


def test_manager_restart_keeps_data_ok_throughout(velmora, manager, sender_dir):
    manager.set_greeting_event(QUEUE)
    port = free_port()
    v = velmora("--manager-url", manager.url, "--port", str(port)).start()
    manager.wait_for_streams(1)
    wait_page(v, port, lambda t: "<td>1AB 2345</td>" in t, "the queue")
    manager.set_greeting(b"")
    manager.restart(down_for=0.5)
    v.wait_for_message(r"^manager stream dropped, reconnecting: (stream ended$|stream read error: )")
    manager.wait_for_streams(1, timeout=10)
    seen = []

    def reconnected():
        # Every page served while the manager restarts shows the queue as current.
        seen.append(data_line(get_page(port)))
        return v.messages().count(f"connected to manager stream {manager.url}") == 2

    v.wait_for(reconnected, what="the second connection")
    seen.append(data_line(get_page(port)))
    assert set(seen) == {("OK", None)}, seen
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
