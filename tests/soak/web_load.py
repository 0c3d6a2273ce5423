"""Clients of the status page under the soak: threads that hammer it (kept-alive connections and
one-shot ones), a holder of dozens of idle connections, and a sender of garbage requests."""

import random
import selectors
import socket
import threading
import time
from collections import Counter
from typing import List

from http_client import Connection, ProtocolError, fetch

PAGE_MARK = b"Fronta vozidel"
# (method, target, version, expected status)
REQUESTS = [
    ("GET", "/", "HTTP/1.1", 200),
    ("GET", "/", "HTTP/1.1", 200),
    ("GET", "/", "HTTP/1.1", 200),
    ("GET", "/?reload=1", "HTTP/1.1", 200),
    ("HEAD", "/", "HTTP/1.1", 200),
    ("GET", "/", "HTTP/1.0", 200),
    ("GET", "/favicon.ico", "HTTP/1.1", 404),
    ("POST", "/", "HTTP/1.1", 405),
]
GARBAGE = [
    b"\x00\xff\xfe not http at all\r\n\r\n",
    b"GET / HTTP/9.9\r\n\r\n",
    b"GET\r\n\r\n",
    b"GEt / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
    b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"b" * 100000,
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\n",  # and then the client goes away
]
GARBAGE_WAIT = 15.0  # longer than the server's 10 s request deadline plus its 1 s linger
FAILURE_PAUSE = 0.5
IDLE_LIMIT = 30.0    # twice the 15 s idle limit: an idle connection open this long was never cut


def persistent(r) -> bool:
    connection = (r.header("connection") or "").lower()
    return connection == "keep-alive" if r.version == "HTTP/1.0" else connection != "close"


class WebLoad:
    def __init__(self, port: int, rng: random.Random, hammers: int = 4, idle: int = 40):
        self.port = port
        self.ok = Counter()         # answered as expected, by method and status
        self.failures: List[str] = []
        self.garbage = Counter()    # outcome of each garbage request
        self.idle_opened = 0
        self.idle_cut = 0
        self.longest_idle = 0.0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._hammer, args=(random.Random(rng.random()), i % 2 == 0),
                                          name=f"hammer-{i}", daemon=True) for i in range(hammers)]
        self._threads.append(threading.Thread(target=self._hold_idle, args=(idle, random.Random(rng.random())),
                                              name="idle", daemon=True))
        self._threads.append(threading.Thread(target=self._send_garbage, args=(random.Random(rng.random()),),
                                              name="garbage", daemon=True))

    def start(self) -> "WebLoad":
        for t in self._threads:
            t.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join(timeout=GARBAGE_WAIT + 5)

    @property
    def requests_ok(self) -> int:
        with self._lock:
            return sum(self.ok.values())

    def _fail(self, text: str) -> None:
        with self._lock:
            self.failures.append(text)

    # Hammering ---------------------------------------------------------------------------

    def _hammer(self, rng: random.Random, keep_alive: bool) -> None:
        while not self._stop.is_set():
            try:
                if keep_alive:
                    with Connection(self.port) as c:
                        for _ in range(rng.randint(1, 50)):
                            if self._stop.wait(rng.uniform(0, 0.02)):
                                break
                            outcome = self._keep_alive_request(c, rng.choice(REQUESTS))
                            self._check(outcome)
                            if not persistent(outcome[2]):
                                break
                else:
                    if self._stop.wait(rng.uniform(0, 0.02)):
                        break
                    method, target, version, expected = rng.choice(REQUESTS)
                    r = fetch(self.port, target, method=method, version=version)
                    self._check((method, expected, r))
            except (OSError, ProtocolError) as e:
                self._fail(f"{'kept-alive' if keep_alive else 'one-shot'} request: {type(e).__name__}: {e}")
                self._stop.wait(FAILURE_PAUSE)  # a server that is gone must not make this spin

    @staticmethod
    def _keep_alive_request(c: Connection, request):
        method, target, version, expected = request
        headers = [("Connection", "keep-alive")] if version == "HTTP/1.0" else []
        c.send_request(method, target, version=version, headers=headers)
        return method, expected, c.read_response(head_request=(method == "HEAD"))

    def _check(self, outcome) -> None:
        method, expected, r = outcome
        if r.status != expected:
            self._fail(f"{method}: status {r.status}, expected {expected}")
        elif expected == 200 and method == "GET" and PAGE_MARK not in r.body:
            self._fail(f"{method}: 200 without the page ({len(r.body)} bytes)")
        else:
            with self._lock:
                self.ok[f"{method} {r.status}"] += 1

    # Idle connections --------------------------------------------------------------------

    def _hold_idle(self, count: int, rng: random.Random) -> None:
        """Keeps `count` connections open that send nothing, or only the start of a request,
        and opens a new one whenever velmora cuts one."""
        sel = selectors.DefaultSelector()
        try:
            for _ in range(count):
                self._open_idle(sel, rng)
            while not self._stop.is_set():
                now = time.monotonic()
                for key, _ in sel.select(timeout=0.5):
                    if self._drained(key.fileobj):
                        self._close_idle(sel, key, now, cut=True)
                        self._open_idle(sel, rng)
                for key in list(sel.get_map().values()):
                    if now - key.data > IDLE_LIMIT:
                        self._fail(f"idle connection still open after {now - key.data:.1f} s")
                        self._close_idle(sel, key, now, cut=False)
                        self._open_idle(sel, rng)
        finally:
            for key in list(sel.get_map().values()):
                self._close_idle(sel, key, time.monotonic(), cut=False)
            sel.close()

    def _open_idle(self, sel, rng: random.Random) -> None:
        try:
            s = socket.create_connection(("::1", self.port), timeout=5)
        except OSError as e:
            self._fail(f"idle connection: {type(e).__name__}: {e}")
            self._stop.wait(FAILURE_PAUSE)
            return
        if rng.random() < 0.5:
            s.sendall(b"GET / HTTP/1.1\r\nHost: velmora\r\n")  # never finished
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, data=time.monotonic())
        self.idle_opened += 1

    @staticmethod
    def _drained(s: socket.socket) -> bool:
        """Reads what arrived; True once the connection has ended."""
        try:
            return not s.recv(65536)
        except BlockingIOError:
            return False
        except OSError:
            return True

    def _close_idle(self, sel, key, now: float, cut: bool) -> None:
        sel.unregister(key.fileobj)
        key.fileobj.close()
        if cut:
            self.idle_cut += 1
            self.longest_idle = max(self.longest_idle, now - key.data)

    # Garbage -----------------------------------------------------------------------------

    def _send_garbage(self, rng: random.Random) -> None:
        while not self._stop.wait(rng.uniform(0.2, 1.0)):
            payload = rng.choice(GARBAGE + [rng.randbytes(rng.randint(1, 300)) + b"\r\n\r\n"])
            outcome = self._garbage_outcome(payload)
            with self._lock:
                self.garbage[outcome] += 1
            if outcome == "no answer" or outcome.startswith("5"):
                self._fail(f"garbage request {payload[:40]!r}: {outcome}")

    def _garbage_outcome(self, payload: bytes) -> str:
        try:
            with socket.create_connection(("::1", self.port), timeout=GARBAGE_WAIT) as s:
                try:
                    s.sendall(payload)
                except OSError:
                    return "cut while sending"
                if payload.endswith(b"Host: x\r\n"):
                    return "abandoned"
                head = s.recv(64)
        except socket.timeout:
            return "no answer"
        except OSError:
            return "cut"
        if not head:
            return "closed"
        parts = head.split(b" ", 2)
        return parts[1].decode("latin-1") if len(parts) > 1 and head.startswith(b"HTTP/") else "not http"
