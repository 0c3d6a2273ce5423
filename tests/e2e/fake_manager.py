"""A stand-in for the manager service: a small Server-Sent Events server on a loopback address.

End-to-end tests start one, point velmora's manager URL at it and script what the stream
carries. Python 3 standard library only.

    from fake_manager import FakeManager

    with FakeManager() as manager:              # 127.0.0.1, a free port, path "/stream"
        start_velmora(manager_url=manager.url)
        manager.wait_for_streams(1)
        manager.push_event({"queue": [{"id": "1", "plate": "AB 123"}]})
        manager.push(b'data: {"queue"')         # raw bytes, one chunk, no framing added
        manager.close_streams()                 # velmora logs "stream ended" and reconnects
        manager.set_status(503)                 # later requests are answered with 503
        manager.restart()                       # down, then listening again on the same port

FakeManager(host="127.0.0.1", port=0, path="/stream", framing="chunked", start=True)
    framing: "chunked" (Transfer-Encoding: chunked, every push is one chunk) or "close"
    (no length; the body ends when the connection closes). A GET of another path, or another
    method, gets 404. port=0 picks a free port, kept across restart().

Attributes and methods:
    url, host, port, path       the address to configure ("http://127.0.0.1:<port>/stream")
    start() / stop()            listen / close the listener and every connection
    restart(down_for=0.0)       stop, wait down_for seconds, start on the same port
    set_status(code, body=b"", reason=None)
                                answer later requests with this status and close; 200 streams again
    set_greeting(data) / set_greeting_event(obj)
                                bytes (or one event) sent to every new stream right after the
                                header, like a manager sending its current queue on connect
    push(data) -> int           send raw bytes (str is UTF-8 encoded) to every open stream;
                                gives the number of streams reached
    push_event(obj) -> int      push "data: <obj as compact JSON>\\n\\n"
    close_streams(clean=True)   end every open stream: clean sends the last chunk ("chunked")
                                before closing; clean=False cuts the connection mid-body
    streams -> int              streams open now
    connection_count -> int     GET requests for the path answered so far (streams and statuses)
    requests -> list[Request]   every request head received, in order: .method, .target,
                                .version, .headers (list of (name, value)), .raw (bytes)
    wait_for_streams(n, timeout=10.0) / wait_for_connections(n, timeout=10.0)
                                block until at least n; raise TimeoutError otherwise

Run as a program (python3 fake_manager.py --port 7779) it serves until interrupted and sends
every line read from standard input as one event's data.
"""

import argparse
import json
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union

_REASONS = {
    200: "OK",
    204: "No Content",
    302: "Found",
    400: "Bad Request",
    404: "Not Found",
    500: "Internal Server Error",
    502: "Bad Gateway",
    503: "Service Unavailable",
}


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: List[Tuple[str, str]] = field(default_factory=list)
    raw: bytes = b""

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def _parse_head(raw: bytes) -> Optional[Request]:
    lines = raw.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], parts[2], headers, raw)


def _read_head(conn: socket.socket, limit: int = 64 * 1024) -> Optional[bytes]:
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > limit:
            return None
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    return data[: data.index(b"\r\n\r\n") + 4]


class FakeManager:
    def __init__(self, host: str = "127.0.0.1", port: int = 0, path: str = "/stream",
                 framing: str = "chunked", start: bool = True):
        if framing not in ("chunked", "close"):
            raise ValueError("framing must be 'chunked' or 'close'")
        self.host = host
        self.port = port
        self.path = path
        self.framing = framing
        self._lock = threading.Condition()
        self._listener: Optional[socket.socket] = None
        self._accept_thread: Optional[threading.Thread] = None
        self._streams: List[socket.socket] = []
        self._others: List[socket.socket] = []
        self._status: Tuple[int, bytes, Optional[str]] = (200, b"", None)
        self._greeting = b""
        self._connections = 0
        self._requests: List[Request] = []
        if start:
            self.start()

    # Address -----------------------------------------------------------------------------

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{self.path}"

    # Lifecycle ---------------------------------------------------------------------------

    def start(self) -> None:
        if self._listener is not None:
            return
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.host, self.port))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._accept_thread = threading.Thread(target=self._accept_loop, args=(listener,), daemon=True)
        self._accept_thread.start()

    def stop(self) -> None:
        listener, self._listener = self._listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        if self._accept_thread is not None:
            self._accept_thread.join(timeout=5)
            self._accept_thread = None
        with self._lock:
            doomed = self._streams + self._others
            self._streams = []
            self._others = []
            self._lock.notify_all()
        for conn in doomed:
            _close(conn)

    def restart(self, down_for: float = 0.0) -> None:
        self.stop()
        if down_for > 0:
            time.sleep(down_for)
        self.start()

    def __enter__(self) -> "FakeManager":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # Scripting ---------------------------------------------------------------------------

    def set_status(self, code: int, body: Union[bytes, str] = b"", reason: Optional[str] = None) -> None:
        with self._lock:
            self._status = (code, _bytes(body), reason)

    def set_greeting(self, data: Union[bytes, str]) -> None:
        with self._lock:
            self._greeting = _bytes(data)

    def set_greeting_event(self, obj) -> None:
        self.set_greeting(_event(obj))

    def push(self, data: Union[bytes, str]) -> int:
        data = _bytes(data)
        if not data:
            return 0
        with self._lock:
            streams = list(self._streams)
        reached = 0
        for conn in streams:
            if self._send(conn, self._frame(data)):
                reached += 1
        return reached

    def push_event(self, obj) -> int:
        return self.push(_event(obj))

    def close_streams(self, clean: bool = True) -> None:
        with self._lock:
            streams, self._streams = self._streams, []
            self._lock.notify_all()
        for conn in streams:
            if clean and self.framing == "chunked":
                self._send_raw(conn, b"0\r\n\r\n")
            _close(conn)

    # Observation -------------------------------------------------------------------------

    @property
    def streams(self) -> int:
        with self._lock:
            return len(self._streams)

    @property
    def connection_count(self) -> int:
        with self._lock:
            return self._connections

    @property
    def requests(self) -> List[Request]:
        with self._lock:
            return list(self._requests)

    def wait_for_streams(self, n: int = 1, timeout: float = 10.0) -> None:
        self._wait(lambda: len(self._streams) >= n, timeout, f"{n} open stream(s)")

    def wait_for_connections(self, n: int, timeout: float = 10.0) -> None:
        self._wait(lambda: self._connections >= n, timeout, f"{n} connection(s)")

    # Internals ---------------------------------------------------------------------------

    def _wait(self, condition, timeout: float, what: str) -> None:
        with self._lock:
            if not self._lock.wait_for(condition, timeout):
                raise TimeoutError(f"fake manager: no {what} within {timeout} s")

    def _accept_loop(self, listener: socket.socket) -> None:
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _receive(self, conn: socket.socket) -> Optional[Request]:
        """The request head of a new connection, recorded; None (and the connection closed)
        when there is none."""
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(10)
        with self._lock:
            self._others.append(conn)
        try:
            raw = _read_head(conn)
        except OSError:
            raw = None
        request = _parse_head(raw) if raw else None
        if request is None:
            self._forget(conn)
            _close(conn)
            return None
        with self._lock:
            self._requests.append(request)
        return request

    def _serve(self, conn: socket.socket) -> None:
        request = self._receive(conn)
        if request is None:
            return
        with self._lock:
            wanted = request.method == "GET" and request.target.split("?")[0] == self.path
            if wanted:
                self._connections += 1
            code, body, reason = self._status
            greeting = self._greeting
            self._lock.notify_all()
        if not wanted:
            self._answer(conn, 404, b"", None)
        elif code != 200:
            self._answer(conn, code, body, reason)
        else:
            self._open_stream(conn, greeting)

    def _answer(self, conn: socket.socket, code: int, body: bytes, reason: Optional[str]) -> None:
        reason = reason if reason is not None else _REASONS.get(code, "Status")
        head = f"HTTP/1.1 {code} {reason}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
        self._send_raw(conn, head.encode("latin-1") + body)
        self._forget(conn)
        _close(conn)

    def _open_stream(self, conn: socket.socket, greeting: bytes) -> None:
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        head += "Transfer-Encoding: chunked\r\n\r\n" if self.framing == "chunked" else "Connection: close\r\n\r\n"
        with self._lock:
            if conn not in self._others:  # stopped meanwhile
                return
            self._others.remove(conn)
            ok = self._send_raw(conn, head.encode("latin-1") + (self._frame(greeting) if greeting else b""))
            if ok:
                self._streams.append(conn)
            self._lock.notify_all()
        if ok:
            self._watch(conn)
        else:
            _close(conn)

    def _watch(self, conn: socket.socket) -> None:
        # A client that goes away stops counting as an open stream at once, not at the next push.
        while True:
            try:
                if not conn.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        with self._lock:
            if conn in self._streams:
                self._streams.remove(conn)
                self._lock.notify_all()
        _close(conn)

    def _frame(self, data: bytes) -> bytes:
        if self.framing == "chunked":
            return b"%x\r\n" % len(data) + data + b"\r\n"
        return data

    def _send(self, conn: socket.socket, data: bytes) -> bool:
        if self._send_raw(conn, data):
            return True
        with self._lock:
            if conn in self._streams:
                self._streams.remove(conn)
            self._lock.notify_all()
        _close(conn)
        return False

    @staticmethod
    def _send_raw(conn: socket.socket, data: bytes) -> bool:
        try:
            conn.sendall(data)
            return True
        except OSError:
            return False

    def _forget(self, conn: socket.socket) -> None:
        with self._lock:
            if conn in self._others:
                self._others.remove(conn)


class RawPeer(FakeManager):
    """A loopback HTTP peer that answers each request target with fixed raw bytes, to stand in
    for the servers real plants have (interim responses, redirects, other line ends, encoded
    bodies), then keeps the connection open until the client closes it.

        with RawPeer({"/stream": b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /stream/\r\n...",
                      "/stream/": [b"HTTP/1.1 200 OK\r\n\r\ndata: {...}\r", b"\n\r\n"]}) as peer:
            peer.url                # "http://127.0.0.1:<port>/stream"
            peer.targets            # the request targets received, in order

    An answer is bytes, or a list of pieces sent apart (with a pause between them, so that
    each arrives on its own). b"{port}" in an answer is replaced by the peer's port. A target
    without an answer gets 404. The rest is FakeManager's (url, stop, requests, streams).
    """

    PAUSE = 0.05

    def __init__(self, answers, host: str = "127.0.0.1", path: str = "/stream"):
        self.answers = answers
        super().__init__(host=host, path=path, framing="close")

    @property
    def targets(self) -> List[str]:
        return [request.target for request in self.requests]

    def _serve(self, conn: socket.socket) -> None:
        request = self._receive(conn)
        if request is None:
            return
        answer = self.answers.get(request.target, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        pieces = answer if isinstance(answer, list) else [answer]
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(self.PAUSE)
            if not self._send_raw(conn, piece.replace(b"{port}", str(self.port).encode())):
                break
        # Held open, as a stream is, until the client goes away.
        with self._lock:
            if conn not in self._others:  # stopped meanwhile
                return
            self._others.remove(conn)
            self._streams.append(conn)
            self._lock.notify_all()
        self._watch(conn)


def _bytes(data: Union[bytes, str]) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def _event(obj) -> bytes:
    return b"data: " + json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n\n"


def _close(conn: socket.socket) -> None:
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Serve a fake manager event stream on loopback.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7779)
    parser.add_argument("--path", default="/stream")
    args = parser.parse_args(argv)
    with FakeManager(args.host, args.port, args.path) as manager:
        print(f"serving {manager.url}; each line of input becomes one event", file=sys.stderr)
        try:
            for line in sys.stdin:
                manager.push(b"data: " + line.rstrip("\n").encode("utf-8") + b"\n\n")
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
