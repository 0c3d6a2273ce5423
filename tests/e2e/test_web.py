"""The status page over real HTTP: its exact bytes in each state, the HTTP behaviour of the
server, and the bounds that keep slow, idle or too many clients from starving the others."""

import datetime
import email.utils
import json
import re
import resource
import select
import socket
import time

import pytest

from fake_manager import FakeManager
from harness import (SENDER_STANDIN, WINDOWS, Velmora, assert_cannot_listen, escape, free_port, get_page, native_path,
                     wait_page)
from http_client import Connection, ProtocolError, fetch, request_bytes
from panel_calls import calls, pages, set_control
from restarts import restart_with_a_kept_alive_client

# The page, piece by piece, as velmora must compose it.
HEAD_START = ('<!DOCTYPE html>\n<html lang="cs">\n  <head>\n    <meta charset="utf-8">\n'
              '    <meta http-equiv="refresh" content="')
HEAD_LINES = [
    '    <meta name="viewport" content="width=device-width, initial-scale=1">',
    '    <title>Fronta vozidel</title>',
    '    <style>',
    '      :root { color-scheme: light dark; }',
    '      body {',
    '          font-family: sans-serif;',
    '          background: light-dark(#fff, #111);',
    '          color: light-dark(#111, #eee);',
    '          margin: 0;',
    '          padding: 1em;',
    '      }',
    '      h1 { font-size: 1.6em; margin: 0 0 0.5em 0; }',
    '      table { border-collapse: collapse; width: 100%; max-width: 40em; font-size: 1.5em; }',
    '      td { text-align: left; padding: 0.4em 0.6em; border-bottom: 1px solid light-dark(#ddd, #333); }',
    '      .pos { width: 3em; color: light-dark(#777, #888); }',
    '      .eta { text-align: right; color: light-dark(#070, #9f9); }',
    '      .production td { background: light-dark(#e4f2e4, #1d2b1d); }',
    '      .ready td { background: light-dark(#f2f2e0, #2b2a1d); }',
    '      .status { margin-top: 1em; font-size: 0.85em; color: light-dark(#777, #888); }',
    '      .error { color: light-dark(#c00, #f99); font-weight: bold; }',
    '      .ok { color: light-dark(#070, #9f9); }',
    '      .big { font-size: 2.2em; font-weight: bold; text-align: center; padding: 1em; }',
    '    </style>',
    '  </head>',
    '  <body>',
    '    <h1>Fronta vozidel</h1>',
]
HEAD_REST = '">\n' + "".join(line + "\n" for line in HEAD_LINES) + "\n    "
OK = '<span class="ok">OK</span>'
ERROR = '<span class="error">CHYBA</span>'

def expected_page(rows=(), data_ok=False, data_error="", panel_ok=False, panel_error="", updated="never"):
    """rows: (position, plate, eta, row_class) with the texts unescaped."""
    out = HEAD_START + "5" + HEAD_REST
    if not data_ok:
        out += '\n    <div class="big error">NO DATA</div>\n    '
    elif not rows:
        out += '\n    <div class="big">žádná vozidla</div>\n    '
    else:
        out += "\n    <table>\n      <tbody>\n        "
        for position, plate, eta, row_class in rows:
            out += "\n        <tr"
            if row_class:
                out += f' class="{escape(row_class)}"'
            out += (f'>\n          <td class="pos">{position}</td>\n          <td>{escape(plate)}</td>\n'
                    f'          <td class="eta">{escape(eta)}</td>\n        </tr>\n        ')
        out += "\n      </tbody>\n    </table>\n    "
    out += f'\n\n    <div class="status">\n      <div>Aktualizováno: {escape(updated)}</div>\n      <div>\n        Data:\n        '
    out += (OK if data_ok else ERROR) + "\n        "
    if data_error:
        out += f"({escape(data_error)})"
    out += "\n      </div>\n      <div>\n        Panel:\n        "
    out += (OK if panel_ok else ERROR) + "\n        "
    if panel_error:
        out += f"({escape(panel_error)})"
    out += "\n      </div>\n    </div>\n  </body>\n</html>"
    return out.encode("utf-8")


def test_fixed_pieces_are_transcribed_whole():
    assert len(HEAD_START.encode()) == 109
    assert len(HEAD_REST.encode()) == 1197


UPDATED = re.compile(r"Aktualizováno: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)</div>")


def updated_of(body):
    """The update time shown, checked to be a plausible local time of just now."""
    m = UPDATED.search(body.decode("utf-8"))
    assert m, body.decode("utf-8", "replace")
    shown = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    assert abs((datetime.datetime.now() - shown).total_seconds()) < 120
    return m.group(1)


def port_of(v):
    return int(v.args[v.args.index("--port") + 1])


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(hard, wanted)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if soft != resource.RLIM_INFINITY and soft < wanted:
        pytest.skip(f"needs {wanted} descriptors; the hard RLIMIT_NOFILE allows {soft}")


def open_connections(port, n):
    out = []
    for i in range(n):
        s = socket.socket(socket.AF_INET6 if i % 2 == 0 else socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(("::1", port) if i % 2 == 0 else ("127.0.0.1", port))
        out.append(s)
    return out


def closed_ones(socks, wait=0.0, discard=False):
    """The sockets on which the server ends the connection (EOF or reset) within `wait` seconds.
    Bytes that arrive first make a socket count as open, unless `discard` reads them away."""
    closed = set()
    by_fd = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + wait
    while by_fd:
        left = max(0.0, deadline - time.monotonic())
        for fd, _ in poller.poll(left * 1000):
            s = by_fd[fd]
            try:
                data = s.recv(65536, 0 if discard else socket.MSG_PEEK)
            except ConnectionResetError:
                data = b""
            if data and discard:
                continue
            if not data:
                closed.add(s)
            poller.unregister(fd)
            del by_fd[fd]
        if left == 0.0:
            break
    return closed


def close_all(socks):
    for s in socks:
        s.close()


# Initial and fed states -----------------------------------------------------------------------


@pytest.fixture
def silent_manager():
    """A manager that takes the connection and never answers: velmora waits for its first byte,
    and the snapshot stays as it was at start."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        yield f"http://127.0.0.1:{s.getsockname()[1]}/stream"


@pytest.mark.parametrize("host", ["::1", "127.0.0.1"])
def test_initial_page_byte_for_byte(velmora, sender_dir, silent_manager, host):
    set_control(sender_dir, hang=1)  # the first push is under way and not yet decided
    v = velmora("--manager-url", silent_manager).start()
    v.wait_listening()
    v.wait_for(lambda: calls(sender_dir), what="the first sender run")
    assert get_page(port_of(v), host) == expected_page()
    set_control(sender_dir)
    v.quit()
    assert v.wait() == 0


QUEUE = {"queue": [
    {"id": "1", "plate": "A&B <1> \"q\" 'x'", "state": "production", "until_finished_s": 300},
    {"id": "2", "plate": "Žluťoučký kůň", "state": "ready", "until_finished_s": 90},
    {"id": "3", "plate": "gone", "state": "delete", "until_finished_s": 999},
    {"id": "4", "plate": "4CC 4444", "state": "waiting"},
    {"id": "5", "plate": None, "state": "production", "until_finished_s": 60},
]}
ROWS = [
    (1, "A&B <1> \"q\" 'x'", "", "production"),
    (2, "Zlutoucky kun", "5 min", "ready"),
    (3, "4CC 4444", "7 min", ""),
    (4, "5", "???", "production"),
]


def test_page_follows_the_feed_and_the_panel(velmora, sender_dir):
    with FakeManager() as manager:
        v = velmora("--manager-url", manager.url).start()
        port = port_of(v)
        v.wait_listening()
        manager.wait_for_streams(1)

        manager.push_event({"queue": []})
        body = wait_page(v, port, lambda t: "Data:\n        " + OK in t and "Panel:\n        " + OK in t,
                         "data and panel OK")
        assert body == expected_page(data_ok=True, panel_ok=True, updated=updated_of(body))

        manager.push_event(QUEUE)
        body = wait_page(v, port, lambda t: "<table>" in t, "the rows")
        assert body == expected_page(ROWS, data_ok=True, panel_ok=True, updated=updated_of(body))
        assert "<td>A&#38;B &#60;1&#62; &#34;q&#34; &#39;x&#39;</td>" in body.decode()
        assert "\n        <tr>\n" in body.decode()  # the row of no known state has no class

        paused = dict(QUEUE, plant={"running": False})
        manager.push_event(paused)
        body = wait_page(v, port, lambda t: "PAUZA" in t, "PAUZA")
        rows = [(1, ROWS[0][1], "PAUZA", "production")] + ROWS[1:]
        assert body == expected_page(rows, data_ok=True, panel_ok=True, updated=updated_of(body))

        set_control(sender_dir, exit_code=3, stderr="  panel <offline> & \"mrtvý\" 'x'\\n")
        warn = v.wait_for_message(r"^panel push failed: ")
        panel_error = warn.removeprefix("panel push failed: ")
        assert panel_error == "zentavo line 1 (var 1) failed: exit code: 3: panel <offline> & \"mrtvý\" 'x'"
        body = wait_page(v, port, lambda t: "Panel:\n        " + ERROR in t, "Panel CHYBA")
        assert body == expected_page(rows, data_ok=True, panel_ok=False, panel_error=panel_error,
                                     updated=updated_of(body))
        assert "(zentavo line 1 (var 1) failed: exit code: 3: panel &#60;offline&#62; &#38; &#34;mrtvý&#34; &#39;x&#39;)" \
            in body.decode()

        # The manager goes away: the rows are kept but hidden behind the banner, with the reason.
        set_control(sender_dir)
        manager.stop()
        warn = v.wait_for_message(r"^manager stream connect failed: ")
        data_error = warn.removeprefix("manager stream connect failed: ")
        body = wait_page(v, port, lambda t: "NO DATA" in t and "Panel:\n        " + OK in t, "NO DATA, panel OK")
        assert data_error.startswith("stream connect failed: ")
        assert body == expected_page(data_ok=False, data_error=data_error, panel_ok=True, updated=updated_of(body))
        v.quit()
        assert v.wait() == 0


# The health check -------------------------------------------------------------------------------

HEALTH_KEYS = ["status", "data_ok", "data_error", "panel_ok", "panel_error", "updated", "rows", "plant_running",
               "panel_lines", "version", "uptime_s"]


def health_of(port, method="GET"):
    r = fetch(port, "/health", method=method)
    assert r.header_all("content-type") == ["application/json"], r.headers
    assert r.status in (200, 503)
    return r


def wait_health(v, port, status, what):
    """The first health check answered with the status, and its JSON."""
    r = v.wait_for(lambda: (r := health_of(port)).status == status and r, what=what)
    body = json.loads(r.body)
    assert list(body) == HEALTH_KEYS
    return body


def test_health_check_for_a_monitor(velmora, sender_dir):
    with FakeManager() as manager:
        manager.set_greeting_event(dict(QUEUE, plant={"running": True}))
        v = velmora("--manager-url", manager.url).start()
        port = port_of(v)
        v.wait_listening()
        version = v.wait_for_message(r"^starting velmora v").removeprefix("starting velmora v")

        healthy = wait_health(v, port, 200, "data and panel OK")
        page = get_page(port)
        assert healthy == dict(healthy, status="ok", data_ok=True, data_error=None, panel_ok=True, panel_error=None,
                               updated=updated_of(page), rows=len(ROWS), plant_running=True, version=version)
        assert healthy["panel_lines"] in pages(sender_dir)
        assert isinstance(healthy["uptime_s"], int) and 0 <= healthy["uptime_s"] < 120
        head = health_of(port, "HEAD")
        assert (head.status, head.body) == (200, b"")
        assert int(head.header("content-length")) > 0

        set_control(sender_dir, exit_code=3, stderr='panel "dole" <mrtvý>\\n')
        panel_error = v.wait_for_message(r"^panel push failed: ").removeprefix("panel push failed: ")
        failing = wait_health(v, port, 503, "the panel failing")
        assert failing["panel_error"] == panel_error
        assert panel_error.endswith('panel "dole" <mrtvý>')
        assert failing == dict(failing, status="degraded", data_ok=True, data_error=None, panel_ok=False, rows=len(ROWS))
        assert health_of(port, "HEAD").status == 503
        set_control(sender_dir)
        v.quit()
        assert v.wait() == 0


# HTTP behaviour, on one long-running velmora ----------------------------------------------------


class Served:
    def __init__(self, v, port, page):
        self.v = v
        self.port = port
        self.page = page


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """velmora with a steady snapshot (one feed, panel OK), so that every GET gives the same page."""
    base = tmp_path_factory.mktemp("web")
    workdir, sender_dir = base / "work", base / "sender"
    workdir.mkdir()
    sender_dir.mkdir()
    with FakeManager() as manager:
        manager.set_greeting_event(QUEUE)
        port = free_port()
        v = Velmora(workdir, ["--manager-url", manager.url, "--zentavo", native_path(SENDER_STANDIN), "--port", str(port),
                              "--log-path", "velmora.log"], env={"SENDER_STANDIN_DIR": native_path(sender_dir)})
        try:
            v.start()
            v.wait_listening()
            page = wait_page(v, port, lambda t: "<table>" in t and "Panel:\n        " + OK in t, "a steady page")
            yield Served(v, port, page)
            v.quit()
            assert v.wait() == 0
        finally:
            v.kill()


@pytest.mark.parametrize("host", ["::1", "127.0.0.1"])
@pytest.mark.parametrize("target", ["/", "/?", "/?refresh=1&x=%3Cy%3E", "/?/other"])
def test_page_with_or_without_query(served, host, target):
    r = fetch(served.port, target, host=host)
    assert (r.status, r.body) == (200, served.page)
    assert r.header("content-type") == "text/html; charset=utf-8"


# The absolute form is what a client sends to a proxy, and what some proxies pass on.
@pytest.mark.parametrize("target, status", [
    ("http://velmora/", 200),
    ("HTTP://Velmora:7785/?refresh=1", 200),
    ("http://velmora", 200),
    ("http://127.0.0.1:7785?x=/other", 200),
    ("http://velmora/favicon.ico", 404),
    ("http://velmora/x?y=/", 404),
    ("*", 404),
])
def test_absolute_form_targets_are_routed_by_their_path(served, target, status):
    r = fetch(served.port, target)
    assert r.status == status
    assert r.body == (served.page if status == 200 else b"")


IMF_FIXDATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT")


@pytest.mark.parametrize("request_data, status", [
    (request_bytes("GET", "/"), 200),
    (request_bytes("HEAD", "/"), 200),
    (request_bytes("GET", "/", version="HTTP/1.0"), 200),
    (request_bytes("GET", "/nope"), 404),
    (request_bytes("POST", "/", body=b"x"), 405),
    (request_bytes("GET", "/", headers=[("X-Filler", "f" * 9000)]), 431),
    (b"NOT HTTP\r\n\r\n", 400),
])
def test_every_response_has_the_date(served, request_data, status):
    with Connection(served.port) as c:
        before = time.time()
        c.send(request_data)
        r = c.read_response(head_request=request_data.startswith(b"HEAD"))
        after = time.time()
    assert r.status == status
    dates = r.header_all("date")
    assert len(dates) == 1 and IMF_FIXDATE.fullmatch(dates[0]), r.headers
    shown = email.utils.parsedate_to_datetime(dates[0]).timestamp()
    assert int(before) <= shown <= after
    if status == 200 and not request_data.startswith(b"HEAD"):
        assert r.body == served.page


@pytest.mark.parametrize("method, target", [
    ("GET", "/index.html"), ("GET", "/favicon.ico"), ("GET", "//"), ("GET", "/x?y=1"),
    ("HEAD", "/missing"), ("POST", "/missing"),
])
def test_other_paths_are_404_with_an_empty_body(served, method, target):
    r = fetch(served.port, target, method=method)
    assert r.status == 404
    assert r.body == b""
    assert r.header("content-length") in (None, "0")


@pytest.mark.parametrize("method, body", [
    ("POST", b"a=1&b=2"), ("PUT", b"x" * 10000), ("DELETE", b""), ("OPTIONS", b""), ("PATCH", b"{}"),
])
def test_other_methods_are_405_and_the_connection_stays_usable(served, method, body):
    with Connection(served.port) as c:
        c.send_request(method, "/", body=body)
        r = c.read_response()
        assert r.status == 405
        assert r.body == b""
        allowed = {m.strip() for value in r.header_all("allow") for m in value.split(",")}
        assert allowed == {"GET", "HEAD"}
        c.send_request("GET", "/")
        assert c.read_response().body == served.page


def test_head_has_the_get_headers_and_no_body(served):
    with Connection(served.port) as c:
        c.send_request("HEAD", "/")
        head = c.read_response(head_request=True)
        c.send_request("GET", "/")  # stray body bytes after the HEAD would break this response
        get = c.read_response()
    assert head.status == get.status == 200
    assert head.header("content-type") == get.header("content-type") == "text/html; charset=utf-8"
    assert int(head.header("content-length")) == len(get.body) == len(served.page)


def test_keep_alive_serves_several_requests_on_one_connection(served):
    with Connection(served.port) as c:
        for _ in range(2):
            c.send_request("GET", "/")
            r = c.read_response()
            assert (r.status, r.body) == (200, served.page)
            assert (r.header("connection") or "").lower() != "close"
        # Pipelined: both requests in one write, both answered in order.
        c.send(request_bytes("GET", "/") + request_bytes("GET", "/nope"))
        assert c.read_response().status == 200
        assert c.read_response().status == 404
        assert not c.closed_by_server(timeout=0.5)


def test_a_reload_on_a_kept_connection_is_answered(served):
    """The page reloads itself 5 s after it has loaded, so a browser's next request comes a little
    after 5 s on the connection it kept: the server must not be closing it then. One connection
    per delay, all waiting at once."""
    delays = [5.0, 5.1, 5.2, 5.3]
    conns = [Connection(served.port, host) for host in ("::1", "127.0.0.1", "::1", "127.0.0.1")]
    try:
        due = []
        for c, delay in zip(conns, delays):
            c.send_request("GET", "/")
            assert c.read_response().body == served.page
            due.append((time.monotonic() + delay, delay, c))
        for at, delay, c in sorted(due, key=lambda d: d[0]):
            time.sleep(max(0.0, at - time.monotonic()))
            try:
                c.send_request("GET", "/")
                r = c.read_response()
            except (ProtocolError, ConnectionError) as e:
                raise AssertionError(f"the reload {delay} s after the last response was not answered: {e}") from None
            assert (r.status, r.body) == (200, served.page)
    finally:
        close_all(c.sock for c in conns)


def test_connection_close_is_honoured(served):
    with Connection(served.port, "127.0.0.1") as c:
        c.send_request("GET", "/", headers=[("Connection", "close")])
        assert c.read_response().body == served.page
        assert c.closed_by_server(timeout=5)


def test_http_1_0(served):
    with Connection(served.port) as c:
        c.send_request("GET", "/", version="HTTP/1.0")
        r = c.read_response()
        assert (r.version, r.status, r.body) == ("HTTP/1.0", 200, served.page)
        assert c.closed_by_server(timeout=5)
    with Connection(served.port) as c:
        for _ in range(2):
            c.send_request("GET", "/", version="HTTP/1.0", headers=[("Connection", "keep-alive")])
            r = c.read_response()
            assert (r.version, r.status, r.body) == ("HTTP/1.0", 200, served.page)
            assert (r.header("connection") or "").lower() == "keep-alive"


@pytest.mark.parametrize("filler, statuses, closed", [
    (7 * 1024, {200}, False),
    (9 * 1024, {431, 400}, True),
    (64 * 1024, {431, 400}, True),
])
def test_header_size_limit(served, filler, statuses, closed):
    with Connection(served.port) as c:
        c.send_request("GET", "/", headers=[("X-Filler", "f" * filler)])
        r = c.read_response()
        assert r.status in statuses
        assert c.closed_by_server(timeout=5 if closed else 0.5) == closed
    assert fetch(served.port).body == served.page


def test_slow_client_is_dropped_while_others_are_served(served):
    with Connection(served.port) as slow:
        slow.send(b"GET / HTTP/1.1\r\nHost: velmora\r\nX-Slow: ")
        started = time.monotonic()
        dropped_after = None
        served_meanwhile = 0
        while dropped_after is None and time.monotonic() - started < 30:
            if closed_ones([slow.sock], wait=0.5):  # EOF or reset, and no response bytes
                dropped_after = time.monotonic() - started
                break
            try:
                slow.send(b"x")
            except (BrokenPipeError, ConnectionResetError):
                dropped_after = time.monotonic() - started
            assert fetch(served.port, timeout=5).body == served.page
            served_meanwhile += 1
    assert dropped_after is not None, "the trickling client was never dropped"
    assert 8 <= dropped_after <= 20  # the 10 s request deadline, not a per-read timeout
    assert served_meanwhile >= 5


def test_500_idle_connections_do_not_block_a_new_client(served):
    raise_fd_limit(1024)
    idle = open_connections(served.port, 500)
    try:
        assert fetch(served.port, timeout=10).body == served.page
        assert fetch(served.port, host="127.0.0.1", timeout=10).body == served.page
        assert not closed_ones(idle), "idle connections were dropped to make room"
        # A connection that never sends a request gives its slot back after the idle limit (15 s).
        assert len(closed_ones(idle, wait=30)) == len(idle)
    finally:
        close_all(idle)


# The connection cap ---------------------------------------------------------------------------


class Keeper:
    """Holds connections open past the idle limit with a HEAD request every couple of seconds.
    The raw sockets' answers are left unread; `probe` reads its own, so it stays usable."""

    def __init__(self, port):
        self.probe = Connection(port)
        self.socks = []
        self.last = time.monotonic()

    def tick(self):
        if time.monotonic() - self.last < 2:
            return
        for s in self.socks:
            s.sendall(request_bytes("HEAD", "/"))
        self.probe.send_request("HEAD", "/")
        assert self.probe.read_response(head_request=True).status == 200
        self.last = time.monotonic()

    def wait_for(self, predicate, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = predicate()
            if value:
                return value
            self.tick()
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def close(self):
        self.probe.close()
        close_all(self.socks)


def soft_fd_limit(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise AssertionError("no descriptor limit in /proc")


def test_past_the_cap_new_connections_are_closed_and_velmora_carries_on(velmora, sender_dir):
    raise_fd_limit(2048)
    with FakeManager() as manager:
        manager.set_greeting_event(QUEUE)
        v = velmora("--manager-url", manager.url).start()
        port = port_of(v)
        v.wait_listening()
        wait_page(v, port, lambda t: "<table>" in t, "the rows")
        # Windows counts sockets against no per-process descriptor limit.
        expected_cap = 1024 if WINDOWS else min(1024, soft_fd_limit(v.proc.pid) - 64)

        keeper = Keeper(port)
        try:
            # Fill up: batches of connections until the server starts closing new ones at once.
            rejected = []
            while not rejected:
                assert len(keeper.socks) < 3000, "no cap found below 3000 connections"
                batch = open_connections(port, 100)
                closed = closed_ones(batch, wait=0.2)
                keeper.socks += [s for s in batch if s not in closed]
                rejected += closed
                keeper.tick()
            late = closed_ones(keeper.socks, wait=0.3, discard=True)
            keeper.socks = [s for s in keeper.socks if s not in late]
            close_all(rejected + list(late))
            assert len(keeper.socks) + 1 == expected_cap  # + the probe

            for _ in range(3):
                newcomers = open_connections(port, 2)  # one per address family
                assert len(closed_ones(newcomers, wait=5)) == 2
                close_all(newcomers)

            # The rest of velmora carries on: the feed reconnects (and logs it), new rows reach
            # the panel, and a connection that holds a slot gets the current page.
            pushed = len(calls(sender_dir))
            manager.set_greeting_event({"queue": [{"id": "9", "plate": "CAP 1", "state": "ready"}]})
            manager.close_streams()
            keeper.wait_for(lambda: v.messages().count(f"connected to manager stream {manager.url}") >= 2,
                            timeout=15, what="the reconnection")
            assert "manager stream dropped, reconnecting: stream ended" in v.messages()
            keeper.wait_for(lambda: ["1 CAP 1", "", "", ""] in pages(sender_dir), timeout=20,
                            what="the new rows on the panel")
            assert len(calls(sender_dir)) > pushed
            keeper.probe.send_request("GET", "/")
            assert b"<td>CAP 1</td>" in keeper.probe.read_response().body
            newcomers = open_connections(port, 2)
            assert len(closed_ones(newcomers, wait=5)) == 2
            close_all(newcomers)

            # Left idle, the held connections are closed by the server, and newcomers are served.
            assert len(closed_ones(keeper.socks, wait=30, discard=True)) == len(keeper.socks)
            assert keeper.probe.closed_by_server(timeout=20)
        finally:
            keeper.close()
        assert b"<td>CAP 1</td>" in get_page(port)
        again = open_connections(port, 100)
        try:
            assert not closed_ones(again, wait=0.3)
        finally:
            close_all(again)
        assert not [m for m in v.messages() if m.startswith("web mirror cannot accept")]
        v.quit()
        assert v.wait() == 0


# The listener -----------------------------------------------------------------------------------


def test_restart_on_the_same_port_while_closed_connections_wait(velmora):
    restart_with_a_kept_alive_client(velmora, free_port())


def listening_socket(family, address, reuse):
    s = socket.socket(family, socket.SOCK_STREAM)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((address, 0))
    s.listen()
    return s


# The restart's address reuse must not let velmora share a port that a listener holds, even one
# that allows reuse itself, or one on IPv4 alone.
@pytest.mark.parametrize("family, address, reuse", [
    (socket.AF_INET6, "::", True),
    (socket.AF_INET, "0.0.0.0", False),
    (socket.AF_INET, "0.0.0.0", True),
    (socket.AF_INET, "127.0.0.1", True),
])
def test_port_held_by_another_listener_fails_start_up(velmora, family, address, reuse):
    with listening_socket(family, address, reuse) as busy:
        port = busy.getsockname()[1]
        v = velmora("--port", str(port))
        assert v.run_to_end() == 1
    assert_cannot_listen(v, port)


def test_a_second_velmora_on_the_same_port_fails_start_up(served, velmora):
    v = velmora("--port", str(served.port))
    assert v.run_to_end() == 1
    assert f"Error: cannot listen on [::]:{served.port}\n" in v.stderr()
    assert fetch(served.port).body == served.page
