"""The manager stream against the byte streams that real HTTP servers send: other line ends,
interim responses, redirects and encoded bodies. Each case is a loopback peer answering with
fixed raw bytes; what velmora shows for it is read from its log and its page."""

import gzip
import json
import zlib

import pytest

from fake_manager import RawPeer
from harness import escape, free_port, wait_page

CONNECTED = r"^connected to manager stream "
CONNECT_FAILED = r"^manager stream connect failed: "


def event(plate, line_end=b"\n"):
    """One board event carrying one order with this plate, its lines ended by line_end."""
    data = json.dumps({"queue": [{"id": "1", "plate": plate, "state": "ready", "until_finished_s": 60}]})
    return b"data: " + data.encode() + line_end + line_end


def head(status="200 OK", fields=b""):
    return b"HTTP/1.1 " + status.encode() + b"\r\nContent-Type: text/event-stream\r\n" + fields + b"\r\n"


def redirect(status, location):
    return (b"HTTP/1.1 " + status.encode() + b"\r\nLocation: " + location.encode() +
            b"\r\nContent-Length: 0\r\n\r\n")


def chunked(*pieces):
    """A chunked body, one chunk per piece, as a list of writes sent apart."""
    return [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces]


STREAM = head() + event("FINAL 1")


def start(velmora, peer):
    port = free_port()
    v = velmora("--manager-url", peer.url, "--port", str(port)).start()
    return v, port


def expect_rows(velmora, peer, plate="FINAL 1"):
    """velmora connects once, shows the plate on its page and keeps the stream open."""
    v, port = start(velmora, peer)
    v.wait_for_message(CONNECTED)
    wait_page(v, port, lambda t: f"<td>{plate}</td>" in t, f"the row {plate}")
    messages = v.messages()
    assert messages.count(f"connected to manager stream {peer.url}") == 1, messages
    assert not [m for m in messages if m.startswith(("manager stream dropped", "manager stream connect"))], messages
    return v


LINE_ENDS = {
    "CR LF": [head(), event("A 1", b"\r\n"), event("FINAL 1", b"\r\n")],
    "CR": [head(), event("A 1", b"\r"), event("FINAL 1", b"\r")],
    "CR LF then LF": [head(), event("A 1", b"\r\n")[:-2] + b"\n" + event("FINAL 1", b"\r\n")[:-2] + b"\n"],
    "LF then CR LF": [head(), event("A 1")[:-1] + b"\r\n" + event("FINAL 1")[:-1] + b"\r\n"],
    "CR then CR LF": [head(), event("A 1", b"\r") + b"\n" + event("FINAL 1", b"\r") + b"\n"],
    # The CR that ends an event comes last in its write: only the next byte tells whether
    # it is half of a CR LF.
    "CR LF split after the CR": [head(), event("A 1", b"\r\n")[:-1], b"\n" + event("FINAL 1", b"\r\n")[:-1], b"\n"],
    "CR CR, then an LF in the next write": [head(), event("A 1", b"\r"), b"\n" + event("FINAL 1", b"\r")],
    "chunked, CR at a chunk's end": [head(fields=b"Transfer-Encoding: chunked\r\n"),
                                     *chunked(b": hi\r\n\r", b"\n" + event("A 1", b"\r\n")[:-1],
                                              b"\n" + event("FINAL 1", b"\r\n"))],
}


@pytest.mark.parametrize("name", LINE_ENDS)
def test_events_end_at_an_empty_line_whatever_the_line_ends(velmora, name):
    with RawPeer({"/stream": LINE_ENDS[name]}) as peer:
        v = expect_rows(velmora, peer)
        v.quit()
        assert v.wait() == 0


INTERIM = {
    "100 Continue": b"HTTP/1.1 100 Continue\r\n\r\n" + STREAM,
    "103 Early Hints": [b"HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload; as=style\r\n\r\n", STREAM],
    "100 and 103": [b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", STREAM],
}


@pytest.mark.parametrize("name", INTERIM)
def test_interim_responses_before_the_answer_are_skipped(velmora, name):
    with RawPeer({"/stream": INTERIM[name]}) as peer:
        v = expect_rows(velmora, peer)
        assert peer.targets == ["/stream"]
        v.quit()
        assert v.wait() == 0


def hops(count):
    """A chain of count redirects, /stream -> /hop1 -> ... -> /hop<count>, which streams."""
    answers = {"/stream": redirect("302 Found", "/hop1")}
    for i in range(1, count):
        answers[f"/hop{i}"] = redirect("302 Found", f"/hop{i + 1}")
    answers[f"/hop{count}"] = STREAM
    return answers, f"/hop{count}"


REDIRECTS = {
    "301 to a trailing slash": ({"/stream": redirect("301 Moved Permanently", "/stream/"), "/stream/": STREAM},
                                "/stream/"),
    "302": ({"/stream": redirect("302 Found", "/stream/"), "/stream/": STREAM}, "/stream/"),
    "303": ({"/stream": redirect("303 See Other", "/stream/"), "/stream/": STREAM}, "/stream/"),
    "307, relative to the path": ({"/stream": redirect("307 Temporary Redirect", "stream/"), "/stream/": STREAM},
                                  "/stream/"),
    "308": ({"/stream": redirect("308 Permanent Redirect", "/stream/"), "/stream/": STREAM}, "/stream/"),
    "a chain of absolute and relative locations": ({
        "/stream": redirect("302 Found", "http://127.0.0.1:{port}/api/v1/feed"),
        "/api/v1/feed": redirect("307 Temporary Redirect", "../v2/feed?since=0"),
        "/api/v2/feed?since=0": redirect("308 Permanent Redirect", "//127.0.0.1:{port}/events/"),
        "/events/": STREAM,
    }, "/events/"),
    "ten hops": hops(10),
}


@pytest.mark.parametrize("name", REDIRECTS)
def test_redirects_are_followed_and_the_final_url_logged(velmora, name):
    answers, final = REDIRECTS[name]
    with RawPeer(answers) as peer:
        v = expect_rows(velmora, peer)
        final_url = f"http://127.0.0.1:{peer.port}{final}"
        assert v.wait_for_message(r"^manager stream redirected to ") == f"manager stream redirected to {final_url}"
        assert peer.targets[-1] == final
        v.quit()
        assert v.wait() == 0


FAILURES = {
    "an https location": (
        {"/stream": redirect("307 Temporary Redirect", "https://127.0.0.1:{port}/stream/")},
        "stream connect failed: HTTP status 307 Temporary Redirect from {url}: "
        "Location 'https://127.0.0.1:{port}/stream/' is not a plain http:// URL"),
    "no Location": (
        {"/stream": b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"},
        "stream connect failed: HTTP status 302 Found from {url}: no Location header"),
    "eleven hops": (
        hops(11)[0],
        "stream connect failed: more than 10 redirects: HTTP status 302 Found from "
        "http://127.0.0.1:{port}/hop10 to '/hop11'"),
    "gzip": (
        {"/stream": head(fields=b"Content-Encoding: gzip\r\n") + gzip.compress(event("FINAL 1"))},
        "stream connect failed: the response from {url} has Content-Encoding 'gzip', "
        "which was not asked for and cannot be read"),
    "deflate": (
        {"/stream": head(fields=b"Content-Encoding: deflate\r\n") + zlib.compress(event("FINAL 1"))},
        "stream connect failed: the response from {url} has Content-Encoding 'deflate', "
        "which was not asked for and cannot be read"),
}


@pytest.mark.parametrize("name", FAILURES)
def test_streams_that_cannot_be_read_fail_the_connection_and_say_why(velmora, name):
    answers, expected = FAILURES[name]
    with RawPeer(answers) as peer:
        expected = expected.replace("{url}", peer.url).replace("{port}", str(peer.port))
        v, port = start(velmora, peer)
        assert v.wait_for_message(CONNECT_FAILED) == f"manager stream connect failed: {expected}"
        body = wait_page(v, port, lambda t: escape(expected) in t, "the reason on the page")
        assert b'<div class="big error">NO DATA</div>' in body
        # Every attempt fails the same way, 2 s apart; none counts as connected, and the
        # repeats are counted, not written.
        # When the third attempt has begun, the second one's failure has been logged.
        one_attempt = len(peer.requests)
        v.wait_for(lambda: len(peer.requests) > 2 * one_attempt, timeout=15, what="the third attempt")
        assert v.messages().count(f"manager stream connect failed: {expected}") == 1
        assert not [m for m in v.messages() if m.startswith("connected to manager stream")]
        v.quit()
        assert v.wait() == 0
