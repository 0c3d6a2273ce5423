"""What a peer's bytes become where an operator reads them: bytes that are not UTF-8 in the
manager's headers reach the page, /health, the log and the service manager's status as valid
UTF-8 (U+FFFD for each bad sequence); plates with characters that no argument carries still give
the panel whole pages; and every change of the data's or the panel's state is told to the
service manager as one STATUS= line."""

import json
import time

import pytest

from fake_manager import FakeManager, RawPeer
from harness import WINDOWS, escape, free_port, get_page
from http_client import fetch
from panel_calls import pages, set_control
from test_stream_peers import redirect
from test_panel_view import parse_view
from test_supervision import ServiceManager

REPLACEMENT = "\ufffd"

CONNECT_FAILED = r"^manager stream connect failed: "
DROPPED = r"^manager stream dropped, reconnecting: "


def panel_cells(line):
    """A line as the view draws it: control characters as a middle dot, the rest as they are."""
    return "".join("\u00b7" if ord(c) < 0x20 or c == "\x7f" else c for c in line).rstrip(" ")


def raw_redirect(status, location):
    return b"HTTP/1.1 " + status + b"\r\nLocation: " + location + b"\r\nContent-Length: 0\r\n\r\n"


def eleven_hops_to(location):
    """/stream -> /hop1 -> ... -> /hop10, which redirects once more, to the location."""
    answers = {"/stream": redirect("302 Found", "/hop1")}
    for i in range(1, 10):
        answers[f"/hop{i}"] = redirect("302 Found", f"/hop{i + 1}")
    answers["/hop10"] = raw_redirect(b"302 Found", location)
    return answers


# Each case: the peer's answers, the log line's pattern, and the reason as it must be shown.
PEERS = {
    "an unparsable Location": (
        {"/stream": raw_redirect(b"302 Found", b"/a\xff\xfe")}, CONNECT_FAILED,
        "stream connect failed: HTTP status 302 Found from {url}: invalid Location '/a\ufffd\ufffd': leftover"),
    "the 11th of 11 redirects": (
        eleven_hops_to(b"/hop\xff11"), CONNECT_FAILED,
        "stream connect failed: more than 10 redirects: HTTP status 302 Found from "
        "http://127.0.0.1:{port}/hop10 to '/hop\ufffd11'"),
    "a Content-Type with bad bytes": (
        {"/stream": b"HTTP/1.1 200 OK\r\nContent-Type: text/\xc0\xafhtml\xe2\x82\r\nContent-Length: 5\r\n\r\nhello"},
        DROPPED,
        "stream ended (the manager answered text/\ufffd\ufffdhtml\ufffd, not text/event-stream)"),
}


def strict_text(data):
    """The bytes as UTF-8; any ill-formed sequence fails the test."""
    return data.decode("utf-8", errors="strict")


@pytest.mark.parametrize("name", PEERS)
def test_bytes_that_are_not_utf8_reach_every_sink_as_valid_utf8(velmora, name):
    answers, logged, reason = PEERS[name]
    with RawPeer(answers) as peer:
        reason = reason.replace("{url}", peer.url).replace("{port}", str(peer.port))
        port = free_port()
        v = velmora("--manager-url", peer.url, "--port", str(port)).start()
        message = v.wait_for_message(logged)
        assert message.endswith(reason), message

        def health():
            r = fetch(port, "/health")
            body = json.loads(strict_text(r.body))
            return r.status == 503 and body["data_error"] == reason and body

        body = v.wait_for(health, what=f"/health with the data error {reason!r}")
        assert body["data_ok"] is False
        page = strict_text(get_page(port))
        assert f"({escape(reason)})" in page
        assert '<div class="big error">NO DATA</div>' in page
        v.quit()
        assert v.wait() == 0
        log = strict_text(v.log_path.read_bytes())
        assert reason in log
        assert REPLACEMENT in strict_text(v.stderr_path.read_bytes())


def queue(*plates):
    return {"queue": [{"id": str(i), "plate": plate, "state": "production", "until_finished_s": 300}
                      for i, plate in enumerate(plates, 1)]}


# Plates with every control character, NUL first: what the sender gets is the line with "?" for
# what no argument carries (NUL), the rest as it is.
HOSTILE = ["A\x00B\x01\x02\x03\x04\x05\x06", "\x07\x08\t\n\x0b\x0c\r\x0e", "\x0f\x10\x11\x12\x13\x14\x15\x16",
           "\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f"]
HOSTILE_LINES = ["1 " + HOSTILE[0], "2 " + HOSTILE[1] + " 5m", "3 " + HOSTILE[2] + " 10m", "4 " + HOSTILE[3] + " 15m"]


def test_a_plate_no_argument_carries_costs_its_characters_not_the_page(velmora, sender_dir):
    with FakeManager() as manager:
        manager.set_greeting_event(queue(*HOSTILE))
        port = free_port()
        v = velmora("--manager-url", manager.url, "--port", str(port)).start()
        sent = [line.replace("\x00", "?") for line in HOSTILE_LINES]
        v.wait_for(lambda: sent in pages(sender_dir), 30, what=f"the page {sent}; pushed {pages(sender_dir)}")

        def health():
            r = fetch(port, "/health")
            body = json.loads(strict_text(r.body))
            return r.status == 200 and body["panel_lines"] == HOSTILE_LINES

        # The page and /health show the plates as they are, escaped their own way. (The page
        # pushed before the feed came may still be the last one /health has seen.)
        v.wait_for(health, what="/health with the page of the plates")
        page = strict_text(get_page(port))
        for plate in HOSTILE:
            assert f"<td>{escape(plate)}</td>" in page
        # The view of the panel shows what the panel was given: "?" where a NUL was.
        lines, _ = parse_view(fetch(port, "/panel").body)
        assert [line.rstrip(" ") for line in lines] == [panel_cells(line) for line in sent], lines
        v.quit()
        assert v.wait() == 0
        assert not [m for m in v.messages() if m.startswith("panel push failed")], v.messages()


SIX = queue("1A1 0001", "2B2 0002", "3C3 0003", "4D4 0004", "5E5 0005", "6F6 0006")


@pytest.fixture
def service_manager():
    m = ServiceManager("path")
    yield m
    m.close()


@pytest.mark.skipif(WINDOWS, reason="the service manager's notification socket is systemd's")
def test_every_change_of_the_data_or_the_panel_is_told_as_one_status_line(velmora, sender_dir, service_manager):
    statuses = []

    def until(status, timeout=30):
        """The status reports up to and including this one; every report is one field."""
        deadline = time.monotonic() + timeout
        while not statuses or statuses[-1] != status:
            assert time.monotonic() < deadline, f"no status {status!r} within {timeout} s; told {statuses}"
            report = service_manager.receive_any(max(0.1, deadline - time.monotonic()))
            if report.startswith("STATUS="):
                assert "\n" not in report, report
                statuses.append(report.removeprefix("STATUS="))

    with FakeManager() as manager:
        manager.set_greeting_event(SIX)
        v = velmora("--manager-url", manager.url, env={"NOTIFY_SOCKET": service_manager.address})
        v.start()
        until("data OK, 6 rows; panel OK")

        set_control(sender_dir, exit_code=1, stderr="  no route\\nto panel\\n")
        until("data OK, 6 rows; panel failing: zentavo line 1 (var 1) failed: exit code: 1: no route to panel")
        set_control(sender_dir)
        until("data OK, 6 rows; panel OK")

        # A stream that only ended keeps the queue; the next attempt, refused, is the change.
        manager.stop()
        until(f"no data: stream connect failed: connecting to 127.0.0.1:{manager.port}: Connection refused; "
              "panel OK")
        v.quit()
        assert v.wait() == 0
    # A change is told once: a push or a feed that changes nothing sends nothing.
    assert all(a != b for a, b in zip(statuses, statuses[1:])), statuses
    assert all(len(s.encode()) <= 400 for s in statuses), statuses


@pytest.mark.skipif(WINDOWS, reason="the service manager's notification socket is systemd's")
def test_a_status_from_a_peer_s_bytes_is_valid_utf8(velmora, service_manager):
    with RawPeer({"/stream": raw_redirect(b"302 Found", b"/\xff")}) as peer:
        v = velmora("--manager-url", peer.url, env={"NOTIFY_SOCKET": service_manager.address}).start()
        expected = (f"STATUS=no data: stream connect failed: HTTP status 302 Found from {peer.url}: "
                    f"invalid Location '/{REPLACEMENT}': ")

        def told():
            report = service_manager.receive_any(30)
            return report.startswith(expected) and report

        report = v.wait_for(told, what="the status with the reason")
        assert report.endswith("leftover; panel OK") or report.endswith("leftover; panel not pushed yet"), report
        v.quit()
        assert v.wait() == 0
